// The virtual-card token's operations in process, against the test
// minidriver: user and security-officer login with the PIN status flags,
// PIN and key changes, unblock by a challenge response (computed here with
// OpenSSL's triple DES), random numbers, mechanism information, signatures
// and decryptions checked by OpenSSL, key generation and import (the
// private-key blob pinned by a byte table), certificates, data objects, the
// serial number and the PIN policy of a new card.
#include "der/crypto/RsaPadding.h"
#include "foundation/util/SecureWipe.h"
#include "pkcs11/tokens/VirtualCardTokenFixture.h"
#include "support/TraceCapture.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

namespace
{

// The length comes from the string's size, so no terminating zero becomes part of a PIN, key or
// label. The string may also hold raw key bytes of any value.
CBuffer Buffer(const std::string& text)
{
    CBuffer buffer;
    buffer.Assign(text.data(), text.size());
    return buffer;
}

CBuffer Buffer(const Bytes& bytes)
{
    CBuffer buffer;
    buffer.Assign(bytes.data(), bytes.size());
    return buffer;
}

// Copies as many bytes as the buffer says it holds, not its reserved room. The tests reserve 512
// bytes for a signature of 128 or 256, and comparing the whole reservation would fail.
Bytes Content(const CBuffer& buffer)
{
    return Bytes(buffer.data, buffer.data + buffer.length);
}

// The administrator key of the test card as 48 hex digits, which make the 24 bytes of a three-key
// triple-DES key. The tests pass it with "0x" in front, or as the 24 raw bytes.
const std::string kAdminHex = "010203040506070801020304050607080102030405060708";

// The result of the parser is not looked at here, so this is meant for well-formed literals.
Bytes HexBytes(const std::string& hex)
{
    Bytes out;
    vsc::ParseHexText(hex, out);
    return out;
}

// The response to a challenge under the administrator key: triple DES,
// CBC, zero IV, by OpenSSL.
Bytes Response(const Bytes& challenge, const Bytes& key)
{
    // EVP_EncryptUpdate may need room for up to a block beyond its input, hence the 8 spare bytes.
    // The resize at the end cuts the result to what was written.
    Bytes out(challenge.size() + 8);
    const uint8_t iv[8] = {};
    int length = 0;
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(context, EVP_des_ede3_cbc(), nullptr, key.data(), iv);
    // Without padding, an 8-byte challenge becomes exactly one 8-byte block. EncryptUpdate then
    // delivers everything and a final call would add nothing, so there is none.
    EVP_CIPHER_CTX_set_padding(context, 0);
    EVP_EncryptUpdate(context, out.data(), &length, challenge.data(), static_cast<int>(challenge.size()));
    EVP_CIPHER_CTX_free(context);
    out.resize(static_cast<size_t>(length));
    return out;
}

using KeyPointer = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Reads a container's private key straight from the simulated card's folder, past the token, so
// that OpenSSL can judge the token's results independently. A missing or unreadable file gives a
// null pointer, which callers test before use. The index is the container's place in the map, and
// keySpec is 1 for key exchange and 2 for signature.
KeyPointer CardKey(const vsc::VirtualCardStore& store, uint32_t index, uint32_t keySpec)
{
    FILE* file = std::fopen(store.KeyPath(index, keySpec).c_str(), "r");
    EVP_PKEY* key = file ? PEM_read_PrivateKey(file, nullptr, nullptr, nullptr) : nullptr;
    if (file)
        std::fclose(file);
    return KeyPointer(key, EVP_PKEY_free);
}

// OpenSSL checks a PKCS#1 v1.5 signature of the raw data.
bool VerifiesRaw(EVP_PKEY* key, const Bytes& data, const Bytes& signature)
{
    // No digest is set on the context, so OpenSSL compares the unpadded content with the data as
    // it stands. The caller therefore passes the complete DigestInfo, not a bare hash. The result
    // is compared with 1 because a mismatch gives 0 and an error can give a negative number, which
    // would count as true.
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
    const bool ok =
        context && EVP_PKEY_verify_init(context) > 0 &&
        EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) > 0 &&
        EVP_PKEY_verify(context, signature.data(), signature.size(), data.data(), data.size()) == 1;
    EVP_PKEY_CTX_free(context);
    return ok;
}

// OpenSSL encrypts for the key: PKCS#1 v1.5, or OAEP with the hash (also
// for MGF1) and label.
Bytes EncryptFor(EVP_PKEY* key, const Bytes& plain, const EVP_MD* oaep = nullptr,
                 const std::string& label = "")
{
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_encrypt_init(context);
    if (oaep)
    {
        EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_OAEP_PADDING);
        EVP_PKEY_CTX_set_rsa_oaep_md(context, oaep);
        EVP_PKEY_CTX_set_rsa_mgf1_md(context, oaep);
        // The set0 call takes ownership of the label and frees it with the context, so it is given
        // an OpenSSL-allocated copy and not the string's own memory. An empty label is OpenSSL's
        // default and needs no call.
        if (!label.empty())
            EVP_PKEY_CTX_set0_rsa_oaep_label(context, OPENSSL_memdup(label.data(), label.size()),
                                             static_cast<int>(label.size()));
    }
    else
        EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING);
    size_t length = 0;
    // The first call, without an output, only asks for the largest size; the second encrypts and
    // sets the real one. For RSA both are the modulus length: 128 bytes for a 1024-bit key, 256
    // for a 2048-bit key.
    EVP_PKEY_encrypt(context, nullptr, &length, plain.data(), plain.size());
    Bytes out(length);
    EVP_PKEY_encrypt(context, out.data(), &length, plain.data(), plain.size());
    EVP_PKEY_CTX_free(context);
    out.resize(length);
    return out;
}

// Counts the card challenges the token asks for.
int g_challenges = 0;
// The minidriver's own function, kept while CountedChallenge stands in its place. The counter and
// this pointer are globals because a plain function pointer cannot carry test state.
PFN_CARD_GET_CHALLENGE g_realChallenge = nullptr;
MdStatus CountedChallenge(CARD_DATA* card, uint8_t** challenge, uint32_t* length)
{
    ++g_challenges;
    return g_realChallenge(card, challenge, length);
}

// Opens a token on a simulated card and keeps a second view of the same card folder in m_store.
// Tests act through m_token, then check the files, keys and settings through m_store, or change
// them there to play another program or a refusing card. m_store is null until OpenCard has
// succeeded.
class VirtualCardOps : public VirtualCardToken
{
protected:
    // A card with a 1024-bit key-exchange and a 2048-bit signature
    // container, opened.
    void OpenCard(vsc::CardSpec spec = {})
    {
        // The order fixes the map indexes that tests rely on: "exchange" is container 0 with key
        // spec 1, "signature" is container 1 with key spec 2, and the next new container gets
        // index 2.
        if (spec.containers.empty())
            spec.containers = {Container("exchange", 1, "01AB"), Container("signature", 2, "")};
        AddCard("Reader A", kFriendly, 1, spec);
        ASSERT_EQ(Open(), CKR_OK);
        m_store = std::make_unique<vsc::VirtualCardStore>(m_folders[0]);
    }
    // Asks the token anew at each call, so the flags show the attempts left at that moment and not
    // those at opening.
    CK_FLAGS Flags()
    {
        CK_TOKEN_INFO info{};
        m_token->GetTokenInfo(&info);
        return info.flags;
    }
    // A key object's CKA_ID is its container name as plain bytes without a terminator, so
    // "signature" is compared as 9 bytes. The first match wins, and 0 stands for no match. Private
    // objects are found only while the user is logged in, so a 0 can also mean a missing login.
    CK_OBJECT_HANDLE FindById(CK_OBJECT_CLASS objectClass, const std::string& id)
    {
        for (CK_OBJECT_HANDLE handle : Find(objectClass))
            if (Value(*m_token, handle, CKA_ID) == Bytes(id.begin(), id.end()))
                return handle;
        return 0;
    }
    CK_RV LoginUser(const std::string& pin = "12345678") { return m_token->Login(CKU_USER, Buffer(pin)); }

    std::unique_ptr<vsc::VirtualCardStore> m_store;
};

} // namespace

// Keys of the wrong form are turned down before they reach the card and cost no attempt. That is
// why the flags at the end show a single failure although three of the five cases fail. Another
// case with a wrong key of the right form would change that last expectation.
TEST_F(VirtualCardOps, SecurityOfficerKeyFormsAndChallengeResponse)
{
    OpenCard();
    TraceCapture trace;
    const struct
    {
        std::string key;
        CK_RV rv;
    } cases[] = {
        {"0x" + kAdminHex, CKR_OK},
        {std::string(reinterpret_cast<const char*>(HexBytes(kAdminHex).data()), 24), CKR_OK},
        // 16 bytes are no triple-DES key of this card.
        {std::string(16, 'k'), CKR_PIN_INVALID},
        // "0x" and 48 characters that are not all hex digits stay 50 bytes.
        {"0x" + std::string(47, '0') + "g", CKR_PIN_INVALID},
        {"0x" + std::string(48, '0'), CKR_PIN_INCORRECT},
    };
    // Each round ends with a logout, also after a failed login, so no state carries over to the
    // next case except the card's own count of attempts.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.key.size());
        EXPECT_EQ(m_token->Login(CKU_SO, Buffer(c.key)), c.rv);
        EXPECT_EQ(m_token->IsLoggedIn(CKU_SO, nullptr), c.rv == CKR_OK);
        EXPECT_FALSE(m_token->IsLoggedIn(CKU_USER, nullptr));
        m_token->Logout();
        EXPECT_FALSE(m_token->IsLoggedIn(CKU_SO, nullptr));
    }
    EXPECT_TRUE(trace.Contains("TokenCNG - Value for SO PIN must be a 3DES key (current 16 bytes)"));
    EXPECT_TRUE(trace.Contains("TokenCNG - Value for SO PIN must be a 3DES key (current 50 bytes)"));
    // The trace may name the size of a bad key, as above, but must not hold the digits of the good
    // one. On failure the whole trace is printed to show where they came from.
    EXPECT_FALSE(trace.Contains(kAdminHex)) << trace.All();
    // One wrong key of three: the security officer's count is low.
    EXPECT_EQ(Flags() & (CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_FINAL_TRY | CKF_SO_PIN_LOCKED),
              CKF_SO_PIN_COUNT_LOW);
    EXPECT_EQ(m_token->Login(CKU_CONTEXT_SPECIFIC, Buffer("x")), CKR_USER_TYPE_INVALID);
}

// The steps form one sequence on one card, and each starts from the count the previous one left,
// so their order matters. Three attempts go to 2 and 1, the right PIN brings back 3, and three
// more failures block the PIN.
TEST_F(VirtualCardOps, UserPinFlagsFollowTheAttemptsLeftAndTheUnblockClearsThem)
{
    OpenCard();
    TraceCapture trace;
    constexpr CK_FLAGS kAll = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;
    const struct
    {
        std::string pin;
        CK_RV rv;
        CK_FLAGS flags;
    } steps[] = {
        {"wrongpin", CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW}, // 2 left
        {"wrongpin", CKR_PIN_INCORRECT, CKF_USER_PIN_FINAL_TRY}, // 1 left
        {"12345678", CKR_OK, 0},                                 // 3 again
        {"wrongpin", CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW},
        {"wrongpin", CKR_PIN_INCORRECT, CKF_USER_PIN_FINAL_TRY},
        {"wrongpin", CKR_PIN_LOCKED, CKF_USER_PIN_LOCKED},
        // Blocked: the right PIN does not help.
        {"12345678", CKR_PIN_LOCKED, CKF_USER_PIN_LOCKED},
    };
    for (const auto& step : steps)
    {
        EXPECT_EQ(LoginUser(step.pin), step.rv);
        // Comparing under the full mask also proves that the other two flags are off: with one
        // attempt left the token reports FINAL_TRY alone, not together with COUNT_LOW.
        EXPECT_EQ(Flags() & kAll, step.flags);
        EXPECT_EQ(m_token->IsLoggedIn(CKU_USER, nullptr), step.rv == CKR_OK);
        // A logout does not give attempts back. The second wrong PIN still finds the count at 2
        // and takes it to 1.
        m_token->Logout();
    }
    // Unblock: the response to the challenge the 8-byte random fetched.
    CBuffer challenge;
    // The size selects the source: only a request for 8 bytes is answered with the card's
    // challenge. UnlockPin receives just the response, so the challenge has to be fetched this way
    // first.
    ASSERT_EQ(challenge.Reserve(8), CKR_OK);
    ASSERT_EQ(m_token->GenerateRandom(challenge), CKR_OK);
    // The wrong response below is made with a 24-byte key of another value. It has the right
    // length, so it is the card that rejects it and not a check of its form.
    const Bytes key = HexBytes(kAdminHex);
    // A wrong response leaves the PIN blocked.
    EXPECT_EQ(m_token->UnlockPin(Buffer(Response(Content(challenge), Bytes(24, 9))), Buffer("87654321")),
              CKR_PIN_INCORRECT);
    // The second attempt answers a newly fetched challenge, not the one already used for the wrong
    // response.
    ASSERT_EQ(m_token->GenerateRandom(challenge), CKR_OK);
    EXPECT_EQ(m_token->UnlockPin(Buffer(Response(Content(challenge), key)), Buffer("87654321")), CKR_OK);
    EXPECT_EQ(Flags() & kAll, 0u);
    EXPECT_EQ(LoginUser("87654321"), CKR_OK);
    // PINs are never traced.
    for (const char* pin : {"12345678", "wrongpin", "87654321"})
        EXPECT_FALSE(trace.Contains(pin)) << pin;
}

// Replaces the challenge entry in the token's minidriver table with a counting one, then asks for
// lengths on both sides of 8. The neighbours 7 and 9 must come from elsewhere, or a caller asking
// for plain random bytes would disturb a challenge in progress.
TEST_F(VirtualCardOps, RandomOfEightBytesIsTheCardsChallenge)
{
    OpenCard();
    g_realChallenge = m_token->Card().pfnCardGetChallenge;
    ASSERT_NE(g_realChallenge, nullptr);
    // The real pointer has to be saved before this assignment; saved afterwards, CountedChallenge
    // would call itself without end.
    m_token->Card().pfnCardGetChallenge = CountedChallenge;
    g_challenges = 0;
    for (size_t length : {7u, 8u, 9u})
    {
        SCOPED_TRACE(length);
        CBuffer out;
        ASSERT_EQ(out.Reserve(length), CKR_OK);
        // The counter runs on over all lengths, so each round looks at the difference: 0 for 7
        // bytes, 1 for 8, 0 for 9.
        const int before = g_challenges;
        ASSERT_EQ(m_token->GenerateRandom(out), CKR_OK);
        EXPECT_EQ(out.length, length);
        EXPECT_EQ(g_challenges - before, length == 8 ? 1 : 0);
    }
    m_token->Card().pfnCardGetChallenge = g_realChallenge;
}

TEST_F(VirtualCardOps, PinAndAdministratorKeyChanges)
{
    OpenCard();
    // The card's rules refuse a 7-character PIN: invalid parameter, 0xA1.
    EXPECT_EQ(m_token->SetPin(CKU_USER, Buffer("12345678"), Buffer("1234567")), CKR_PIN_INVALID);
    // A well-formed new PIN with a wrong old one costs an attempt, which the next line sees as
    // COUNT_LOW. The successful change further down restores the full count.
    EXPECT_EQ(m_token->SetPin(CKU_USER, Buffer("00000000"), Buffer("abcdefgh")), CKR_PIN_INCORRECT);
    EXPECT_EQ(Flags() & CKF_USER_PIN_COUNT_LOW, CKF_USER_PIN_COUNT_LOW);
    Bytes before;
    ASSERT_TRUE(m_store->ReadFile(nullptr, "cardcf", before));
    // TOKEN_ANY_USER is treated as the user here: the user's PIN is the one that changes.
    EXPECT_EQ(m_token->SetPin(TOKEN_ANY_USER, Buffer("12345678"), Buffer("abcdefgh")), CKR_OK);
    EXPECT_EQ(Flags() & CKF_USER_PIN_COUNT_LOW, 0u);
    Bytes after;
    ASSERT_TRUE(m_store->ReadFile(nullptr, "cardcf", after));
    // Byte 1 of "cardcf" is the PIN freshness counter, by which other programs notice that a PIN
    // changed. It is a single byte, so the cast lets 255 be followed by 0, as on the card.
    EXPECT_EQ(after[1], static_cast<uint8_t>(before[1] + 1));
    EXPECT_EQ(LoginUser("12345678"), CKR_PIN_INCORRECT);
    EXPECT_EQ(LoginUser("abcdefgh"), CKR_OK);
    m_token->Logout();

    // The administrator key: the old one answers the challenge, the new one
    // is the card's from then on.
    const std::string newKey = "0x" + std::string(48, 'A');
    // The old key is right and only the new one has a bad form. The change that follows still
    // works with the old key, so the refusal left the card's key alone.
    EXPECT_EQ(m_token->SetPin(CKU_SO, Buffer("0x" + kAdminHex), Buffer(std::string(16, 'k'))),
              CKR_PIN_INVALID);
    EXPECT_EQ(m_token->SetPin(CKU_SO, Buffer("0x" + kAdminHex), Buffer(newKey)), CKR_OK);
    // Changing the key also leaves the security officer logged in, without a separate Login. The
    // logout below is needed before the old and new keys can be tried from a clean state.
    EXPECT_TRUE(m_token->IsLoggedIn(CKU_SO, nullptr));
    // The card keeps the key itself, not the text typed: "0x" and 48 times 'A' become 24 bytes of
    // 0xAA, which the settings show as 48 digits without the prefix.
    EXPECT_EQ(m_store->Settings().at("adminkey"), std::string(48, 'A'));
    m_token->Logout();
    EXPECT_EQ(m_token->Login(CKU_SO, Buffer("0x" + kAdminHex)), CKR_PIN_INCORRECT);
    EXPECT_EQ(m_token->Login(CKU_SO, Buffer(newKey)), CKR_OK);
}

// A mechanism that needs the private key takes its limits from the card, here 1024 to 2048 bits,
// and carries CKF_HW. One the card cannot do is refused both in the information and by
// CreateEngine, so it is not offered first and then found to fail.
TEST_F(VirtualCardOps, MechanismsAreTheCardsWithItsKeySizes)
{
    OpenCard();
    for (CK_MECHANISM_TYPE type : {CKM_RSA_PKCS, CKM_SHA256_RSA_PKCS, CKM_RSA_PKCS_OAEP})
    {
        SCOPED_TRACE(type);
        CK_MECHANISM_INFO info{};
        ASSERT_EQ(m_token->GetMechanismInfo(type, &info), CKR_OK);
        EXPECT_EQ(info.ulMinKeySize, 1024u);
        EXPECT_EQ(info.ulMaxKeySize, 2048u);
        EXPECT_TRUE(info.flags & CKF_HW);
    }
    // Raw RSA and PSS need the bare private operation, which the card does
    // not offer.
    for (CK_MECHANISM_TYPE type : {CKM_RSA_X_509, CKM_RSA_PKCS_PSS})
    {
        CK_MECHANISM_INFO info{};
        EXPECT_EQ(m_token->GetMechanismInfo(type, &info), CKR_MECHANISM_INVALID);
        EXPECT_EQ(m_token->CreateEngine(type, nullptr), nullptr);
    }
    // Digests stay the module's own, without the hardware flag.
    CK_MECHANISM_INFO info{};
    ASSERT_EQ(m_token->GetMechanismInfo(CKM_SHA256, &info), CKR_OK);
    EXPECT_FALSE(info.flags & CKF_HW);
}

TEST_F(VirtualCardOps, SignaturesAndDecryptionsCheckedByOpenSsl)
{
    OpenCard();
    // A DigestInfo of SHA-256 as the engines hand it over.
    Bytes digestInfo = HexBytes("3031300d060960864801650304020105000420");
    // The 19 bytes of prefix and 32 filler bytes make 51 bytes. The filler is no real hash, which
    // does not matter, since the card pads what it is given and OpenSSL compares the same bytes.
    digestInfo.resize(digestInfo.size() + 32, 0x5C);
    CBuffer signature;
    ASSERT_EQ(signature.Reserve(512), CKR_OK);
    ASSERT_EQ(m_token->LoadObjects(), CKR_OK);
    // Not logged in: the card refuses its private key.
    const CK_OBJECT_HANDLE publicKey = FindById(CKO_PUBLIC_KEY, "signature");
    // Without a login no private object can be found, so the handle passed is that of the public
    // key. The attempt still has to end in a failure and not in a signature.
    EXPECT_EQ(m_token->Sign(publicKey, CKM_RSA_PKCS, Buffer(digestInfo), signature), CKR_FUNCTION_FAILED);
    ASSERT_EQ(LoginUser(), CKR_OK);
    for (const char* container : {"signature", "exchange"})
    {
        SCOPED_TRACE(container);
        // Index and key spec follow the order in OpenCard: "exchange" is 0 with spec 1,
        // "signature" is 1 with spec 2. A wrong pair would name a key file that is not there, and
        // the assertion on cardKey would stop the test.
        const uint32_t index = std::string(container) == "exchange" ? 0 : 1;
        const CK_OBJECT_HANDLE key = FindById(CKO_PRIVATE_KEY, container);
        ASSERT_NE(key, 0u);
        KeyPointer cardKey = CardKey(*m_store, index, index == 0 ? 1 : 2);
        ASSERT_TRUE(cardKey);
        ASSERT_EQ(m_token->Sign(key, CKM_RSA_PKCS, Buffer(digestInfo), signature), CKR_OK);
        // The same buffer serves both rounds, so Sign has to set its length anew: 256 for the
        // 2048-bit signature key, then 128 for the 1024-bit exchange key.
        EXPECT_EQ(signature.length, static_cast<uint64_t>(EVP_PKEY_get_size(cardKey.get())));
        EXPECT_TRUE(VerifiesRaw(cardKey.get(), digestInfo, Content(signature)));

        // The zero in the middle shows that the plaintext is returned by its length and is not cut
        // short like a C string.
        const Bytes secret = {'s', 'e', 'c', 'r', 'e', 't', 0, 1, 2};
        CBuffer plain;
        ASSERT_EQ(plain.Reserve(512), CKR_OK);
        ASSERT_EQ(m_token->Decrypt(key, CKM_RSA_PKCS, Buffer(EncryptFor(cardKey.get(), secret)), plain),
                  CKR_OK);
        EXPECT_EQ(Content(plain), secret);

        AsymmetricParameters parameters;
        parameters.oaepHash = CKM_SHA256;
        parameters.oaepMgf = CKG_MGF1_SHA256;
        parameters.oaepLabel.Assign("label", 5);
        // The token keeps the pointer and reads the parameters at each operation: the changes to
        // the label and MGF below take effect without another SetContext. The structure must
        // therefore outlive its use, and the pointer is cleared before the loop body ends.
        m_token->SetContext(&parameters);
        const Bytes oaep = EncryptFor(cardKey.get(), secret, EVP_sha256(), "label");
        ASSERT_EQ(m_token->Decrypt(key, CKM_RSA_PKCS_OAEP, Buffer(oaep), plain), CKR_OK);
        EXPECT_EQ(Content(plain), secret);
        // Another label, or an MGF1 hash the card does not pair with it.
        parameters.oaepLabel.Assign("other", 5);
        EXPECT_EQ(m_token->Decrypt(key, CKM_RSA_PKCS_OAEP, Buffer(oaep), plain), CKR_FUNCTION_FAILED);
        parameters.oaepMgf = CKG_MGF1_SHA1;
        // The label is still the wrong one here, yet the answer is now a parameter error: the
        // pairing of hash and MGF1 is checked before the card is asked to decrypt.
        EXPECT_EQ(m_token->Decrypt(key, CKM_RSA_PKCS_OAEP, Buffer(oaep), plain), CKR_MECHANISM_PARAM_INVALID);
        m_token->SetContext(nullptr);
        // OAEP has no default parameters in this token; without a context the call is refused.
        EXPECT_EQ(m_token->Decrypt(key, CKM_RSA_PKCS_OAEP, Buffer(oaep), plain), CKR_MECHANISM_PARAM_INVALID);

        // Outputs with less room than the input.
        CBuffer small;
        // The output must have room for at least the input's size, 51 bytes here, so 50 are
        // refused. For decryption the rule holds as well, although the plaintext would be far
        // shorter: 127 bytes are too few for a 128-byte ciphertext.
        ASSERT_EQ(small.Reserve(digestInfo.size() - 1), CKR_OK);
        EXPECT_EQ(m_token->Sign(key, CKM_RSA_PKCS, Buffer(digestInfo), small), CKR_DATA_INVALID);
        ASSERT_EQ(small.Reserve(oaep.size() - 1), CKR_OK);
        EXPECT_EQ(m_token->Decrypt(key, CKM_RSA_PKCS, Buffer(oaep), small), CKR_DATA_INVALID);
    }
}

// Follows a generated pair through its whole life: refused without a login, created in the card,
// in the container map and as two objects, refused for a name in use, undone when the map cannot
// be written, and deleted. The later steps use the state left by the earlier ones.
TEST_F(VirtualCardOps, GeneratedKeysLiveOnTheCardAndInTheMap)
{
    OpenCard();
    CAttributes publicPattern, privatePattern;
    publicPattern.Reset(8);
    privatePattern.Reset(8);
    const CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY, privateClass = CKO_PRIVATE_KEY;
    const CK_KEY_TYPE rsa = CKK_RSA;
    const CK_ULONG bits = 1024;
    const CK_BBOOL no = CK_FALSE;
    publicPattern.SetValue(CKA_CLASS, &publicClass, sizeof publicClass);
    publicPattern.SetValue(CKA_KEY_TYPE, &rsa, sizeof rsa);
    publicPattern.SetValue(CKA_MODULUS_BITS, &bits, sizeof bits);
    // Signing only: a signature key.
    publicPattern.SetValue(CKA_ENCRYPT, &no, sizeof no);
    publicPattern.SetValue(CKA_WRAP, &no, sizeof no);
    privatePattern.SetValue(CKA_CLASS, &privateClass, sizeof privateClass);
    // The private key's CKA_ID becomes the container name, by which FindContainer looks it up and
    // which has to be unique on the card.
    privatePattern.SetValue(CKA_ID, "fresh", 5);
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    EXPECT_EQ(m_token->GenerateKeyPair(CKM_RSA_PKCS_KEY_PAIR_GEN, publicPattern, privatePattern, &publicKey,
                                       &privateKey),
              CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(LoginUser(), CKR_OK);
    ASSERT_EQ(m_token->GenerateKeyPair(CKM_RSA_PKCS_KEY_PAIR_GEN, publicPattern, privatePattern, &publicKey,
                                       &privateKey),
              CKR_OK);
    ASSERT_NE(publicKey, 0u);
    ASSERT_NE(privateKey, 0u);
    uint32_t index = 0, keySpec = 0;
    ASSERT_TRUE(m_token->FindContainer("fresh", &index, &keySpec));
    // Containers 0 and 1 come from OpenCard, so the new key takes index 2. Key spec 2 follows from
    // the pattern that forbids encryption and wrapping.
    EXPECT_EQ(index, 2u);
    EXPECT_EQ(keySpec, 2u);
    KeyPointer cardKey = CardKey(*m_store, 2, 2);
    ASSERT_TRUE(cardKey);
    EXPECT_EQ(EVP_PKEY_get_bits(cardKey.get()), 1024);
    BIGNUM* n = nullptr;
    ASSERT_TRUE(EVP_PKEY_get_bn_param(cardKey.get(), "n", &n));
    // A 1024-bit modulus is 128 bytes. The padded conversion writes exactly that many, whatever
    // the number's own length, so the comparison with CKA_MODULUS is byte for byte.
    Bytes modulus(128);
    BN_bn2binpad(n, modulus.data(), 128);
    BN_free(n);
    EXPECT_EQ(Value(*m_token, publicKey, CKA_MODULUS), modulus);
    // The name is taken now.
    EXPECT_EQ(m_token->GenerateKeyPair(CKM_RSA_PKCS_KEY_PAIR_GEN, publicPattern, privatePattern, &publicKey,
                                       &privateKey),
              CKR_ATTRIBUTE_VALUE_INVALID);

    // A map the card refuses to write: the new container goes again.
    ASSERT_TRUE(m_store->SetSetting("refuse", "mscp/cmapfile"));
    // The new name keeps the duplicate check out of the way, so the failure comes from the refused
    // map and not from "fresh" being in use.
    privatePattern.SetValue(CKA_ID, "orphan", 6);
    TraceCapture trace;
    EXPECT_EQ(m_token->GenerateKeyPair(CKM_RSA_PKCS_KEY_PAIR_GEN, publicPattern, privatePattern, &publicKey,
                                       &privateKey),
              CKR_FUNCTION_FAILED);
    EXPECT_TRUE(trace.Contains("TokenCNG - Failed to update container list"));
    // Index 3 is the next free one and would hold the leftover key. Both key specs are checked, so
    // nothing may remain there under either kind.
    EXPECT_FALSE(m_store->HasKey(3, 1) || m_store->HasKey(3, 2));
    EXPECT_EQ(FindById(CKO_PUBLIC_KEY, "orphan"), 0u);
    EXPECT_EQ(FindById(CKO_PRIVATE_KEY, "orphan"), 0u);
    // Earlier in the test these variables held the handles of the "fresh" pair. After a failure
    // both must read 0, so that a caller cannot take an old handle for a new key.
    EXPECT_EQ(publicKey, 0u);
    EXPECT_EQ(privateKey, 0u);

    // Deleting the key container frees its record and the card's keys.
    ASSERT_TRUE(m_store->SetSetting("refuse", "-"));
    const CK_OBJECT_HANDLE fresh = FindById(CKO_PRIVATE_KEY, "fresh");
    // Get is paired with Release around the deletion, since the object is used by pointer in
    // between. The deletion is judged afterwards on the card and in the map, not by the object.
    MyObject* object = m_token->ObjectStore().Get(fresh);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(m_token->DeleteKeyContainer(*object), CKR_OK);
    m_token->ObjectStore().Release(fresh);
    EXPECT_FALSE(m_store->HasKey(2, 2));
    EXPECT_FALSE(m_token->FindContainer("fresh", &index, &keySpec));
}

// Each value has a different first digit, so a swapped field or a wrong byte order shows at once
// in the table. The key goes through the same encoded form as an import: EncodeRsaKeyObject first,
// then BuildPrivateKeyBlob.
TEST(VirtualCardKeyBlob, PrivateKeyBlobLayout)
{
    // A 32-bit layout of made-up values (the blob is no key check): each
    // number little-endian, zero-filled at its most significant end, the
    // private exponent left out.
    CAttributes key;
    key.Reset(8);
    // The private exponent is given so that its absence from the blob is a real result. dp has one
    // byte where two are due: 0xC1 appears as C1 00, the zero at the most significant end, while
    // p, A1 A2, appears as A2 A1.
    const Bytes n = {0x80, 0x11, 0x22, 0x33}, e = {0x01, 0x00, 0x01}, d = {0x01}, p = {0xA1, 0xA2},
                q = {0xB1, 0xB2}, dp = {0xC1}, dq = {0xD1, 0xD2}, qinv = {0xE1, 0xE2};
    key.SetValue(CKA_MODULUS, n.data(), 4);
    key.SetValue(CKA_PUBLIC_EXPONENT, e.data(), 3);
    key.SetValue(CKA_PRIVATE_EXPONENT, d.data(), 1);
    key.SetValue(CKA_PRIME_1, p.data(), 2);
    key.SetValue(CKA_PRIME_2, q.data(), 2);
    key.SetValue(CKA_EXPONENT_1, dp.data(), 1);
    key.SetValue(CKA_EXPONENT_2, dq.data(), 2);
    key.SetValue(CKA_COEFFICIENT, qinv.data(), 2);
    std::vector<uint8_t> encoded, blob;
    ASSERT_TRUE(CToken::EncodeRsaKeyObject(key, encoded));
    uint32_t bits = 0;
    ASSERT_TRUE(CTokenCNG::BuildPrivateKeyBlob(encoded.data(), encoded.size(), blob, &bits));
    EXPECT_EQ(bits, 32u);
    const Bytes expected = {
        0x07, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // BLOBHEADER
        0x52, 0x53, 0x41, 0x32, 0x20, 0x00, 0x00, 0x00, // "RSA2", 32 bits
        0x01, 0x00, 0x01, 0x00,                         // 65537
        0x33, 0x22, 0x11, 0x80,                         // modulus
        0xA2, 0xA1, 0xB2, 0xB1, 0xC1, 0x00, 0xD2, 0xD1, 0xE2, 0xE1,
    };
    EXPECT_EQ(blob, expected);
    // The fixed part is 8 bytes of header and 12 of magic, bit length and exponent. The modulus
    // takes two halves and p, q, dp, dq and qinv one each, seven in all. With 32 bits a half is 2
    // bytes, so the blob has 20 + 14 = 34 bytes.
    EXPECT_EQ(blob.size(), 20u + 7 * (32 / 16));
    // An exponent of four bytes, or a prime longer than half the modulus,
    // has no place in the layout.
    const Bytes wide = {0x01, 0x00, 0x00, 0x01};
    key.SetValue(CKA_PUBLIC_EXPONENT, wide.data(), 4);
    ASSERT_TRUE(CToken::EncodeRsaKeyObject(key, encoded));
    EXPECT_FALSE(CTokenCNG::BuildPrivateKeyBlob(encoded.data(), encoded.size(), blob, &bits));
    // The good exponent goes back in before the next case, so that the refusal there is due to the
    // prime alone: 3 bytes where half of the 4-byte modulus is 2.
    key.SetValue(CKA_PUBLIC_EXPONENT, e.data(), 3);
    const Bytes longPrime = {0x01, 0x02, 0x03};
    key.SetValue(CKA_PRIME_1, longPrime.data(), 3);
    ASSERT_TRUE(CToken::EncodeRsaKeyObject(key, encoded));
    EXPECT_FALSE(CTokenCNG::BuildPrivateKeyBlob(encoded.data(), encoded.size(), blob, &bits));
}

TEST_F(VirtualCardOps, ImportedOpenSslKeySignsOnTheCard)
{
    OpenCard();
    ASSERT_EQ(LoginUser(), CKR_OK);
    KeyPointer made(EVP_RSA_gen(2048), EVP_PKEY_free);
    ASSERT_TRUE(made);
    CAttributes key;
    key.Reset(8);
    const struct
    {
        CK_ATTRIBUTE_TYPE type;
        const char* name;
    } parts[] = {{CKA_MODULUS, "n"},
                 {CKA_PUBLIC_EXPONENT, "e"},
                 {CKA_PRIVATE_EXPONENT, "d"},
                 {CKA_PRIME_1, "rsa-factor1"},
                 {CKA_PRIME_2, "rsa-factor2"},
                 {CKA_EXPONENT_1, "rsa-exponent1"},
                 {CKA_EXPONENT_2, "rsa-exponent2"},
                 {CKA_COEFFICIENT, "rsa-coefficient1"}};
    // The parameter names are OpenSSL's. Prime, exponent and coefficient numbers have to stay
    // matched, because exponent 1 belongs to factor 1 and the coefficient is the inverse of factor
    // 2 modulo factor 1; a mix-up would give wrong signatures.
    for (const auto& part : parts)
    {
        BIGNUM* value = nullptr;
        ASSERT_TRUE(EVP_PKEY_get_bn_param(made.get(), part.name, &value)) << part.name;
        // BN_num_bytes gives the shortest length, so a value with leading zero bytes comes out
        // shorter than its field. Filling it up is left to the blob, as the layout test checks.
        Bytes bytes(static_cast<size_t>(BN_num_bytes(value)));
        BN_bn2bin(value, bytes.data());
        BN_clear_free(value);
        key.SetValue(part.type, bytes.data(), static_cast<CK_ULONG>(bytes.size()));
    }
    std::vector<uint8_t> encoded;
    ASSERT_TRUE(CToken::EncodeRsaKeyObject(key, encoded));
    CK_OBJECT_HANDLE handle = 0;
    ASSERT_EQ(m_token->WritePrivateKey("imported", 1, encoded.data(), encoded.size(), &handle), CKR_OK);
    EXPECT_NE(handle, 0u);
    // The second write brings the very same key and is still refused: the container name decides,
    // and an existing key is not overwritten.
    EXPECT_EQ(m_token->WritePrivateKey("imported", 1, encoded.data(), encoded.size(), &handle),
              CKR_ATTRIBUTE_VALUE_INVALID);
    // The encoded key holds the private parts in plain form. It is wiped here because the second
    // write above was its last use.
    SecureWipe(encoded.data(), encoded.size());
    uint32_t index = 0, keySpec = 0;
    ASSERT_TRUE(m_token->FindContainer("imported", &index, &keySpec));
    // The size is that of a SHA-256 DigestInfo, 19 + 32 bytes, but the content is arbitrary. Both
    // the card and VerifiesRaw take it as it is.
    Bytes digestInfo(51, 0x42);
    CBuffer signature;
    ASSERT_EQ(signature.Reserve(256), CKR_OK);
    ASSERT_EQ(
        m_token->Sign(FindById(CKO_PRIVATE_KEY, "imported"), CKM_RSA_PKCS, Buffer(digestInfo), signature),
        CKR_OK);
    // OpenSSL's own key verifies what the card signed with the import.
    EXPECT_TRUE(VerifiesRaw(made.get(), digestInfo, Content(signature)));
}

TEST_F(VirtualCardOps, StoredCertificateMakesItsContainerTheOnlyDefault)
{
    vsc::CardSpec spec;
    // The last argument sets the map flags: 3 is valid and default, 1 is valid only. The default
    // thus starts at the first container and has to move to the second.
    spec.containers = {Container("exchange", 1, "01AB", false, 3), Container("signature", 2, "", false, 1)};
    OpenCard(spec);
    ASSERT_EQ(LoginUser(), CKR_OK);
    // The first container's certificate, written for the second.
    const Bytes certificate = m_certificates[0];
    // This certificate belongs to the other container's key, and the write below still succeeds:
    // the token does not compare the certificate with the container's key.
    ASSERT_GE(certificate.size(), 256u);
    CK_OBJECT_HANDLE handle = 0;
    EXPECT_EQ(m_token->WriteCertificate("nowhere", certificate.data(), certificate.size(), &handle),
              CKR_FUNCTION_FAILED);
    ASSERT_EQ(m_token->WriteCertificate("signature", certificate.data(), certificate.size(), &handle),
              CKR_OK);
    ASSERT_NE(handle, 0u);
    // The object shows the full certificate although the file on the card is compressed, so
    // callers do not see the storage form.
    EXPECT_EQ(Value(*m_token, handle, CKA_VALUE), certificate);
    Bytes map, file;
    ASSERT_TRUE(m_store->ReadFile("mscp", "cmapfile", map));
    // A map record has 86 bytes: a name of 40 two-byte characters, then the flags at offset 80.
    // The second record's flags are therefore at 86 + 80 = 166. The old default loses its bit and
    // keeps the valid one.
    EXPECT_EQ(map[80], CONTAINER_MAP_VALID_CONTAINER);
    EXPECT_EQ(map[86 + 80], CONTAINER_MAP_VALID_CONTAINER | CONTAINER_MAP_DEFAULT_CONTAINER);
    // Stored in the compressed form, which a fresh token reads back.
    ASSERT_TRUE(m_store->ReadFile("mscp", "ksc01", file));
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 2), (Bytes{0x01, 0x00}));
    EXPECT_LT(file.size(), certificate.size());
    MyObject* object = m_token->ObjectStore().Get(handle);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(m_token->DeleteCertificate(*object), CKR_OK);
    m_token->ObjectStore().Release(handle);
    EXPECT_FALSE(m_store->FileExists("mscp", "ksc01"));
    ASSERT_TRUE(m_store->ReadFile("mscp", "cmapfile", map));
    // Deleting the certificate clears the whole flag byte, from 3 to 0, so the container itself no
    // longer counts as valid, not merely as the default.
    EXPECT_EQ(map[86 + 80], 0);
}

// Bit n of the 32-bit mask stands for the file "dat" and n in two digits. Public objects use bits
// 0 to 15 and private ones 16 to 31, so the first private object is dat16 and the first public one
// dat00.
TEST_F(VirtualCardOps, DataObjectsTakeTheirHalfOfTheMask)
{
    OpenCard();
    ASSERT_EQ(LoginUser(), CKR_OK);
    std::vector<uint8_t> encoded;
    const std::string label = "note", value = "private value";
    ASSERT_TRUE(CTokenCSP::EncodeDataObject(
        nullptr, 0, reinterpret_cast<const uint8_t*>(label.data()), label.size(), nullptr, 0,
        reinterpret_cast<const uint8_t*>(value.data()), value.size(), encoded));
    CK_OBJECT_HANDLE handle = 0;
    ASSERT_EQ(m_token->WriteDataObject(true, encoded.data(), encoded.size(), &handle), CKR_OK);
    EXPECT_TRUE(m_store->FileExists("vexlo", "dat16"));
    EXPECT_EQ(m_token->ReadDataMask(), 1u << 16);
    ASSERT_EQ(m_token->WriteDataObject(false, encoded.data(), encoded.size(), &handle), CKR_OK);
    EXPECT_TRUE(m_store->FileExists("vexlo", "dat00"));
    // The private file is the user's alone: a token not logged in does not
    // read it.
    m_token->Logout();
    // The old token goes before the new one opens, so the objects are read over a connection on
    // which nobody has logged in.
    m_token.reset();
    ASSERT_EQ(Open(), CKR_OK);
    ASSERT_EQ(m_token->LoadObjects(), CKR_OK);
    // Both objects carry the label "note", so a count of 1 means that the public one was read and
    // the private one was not.
    size_t notes = 0;
    for (CK_OBJECT_HANDLE found : Find(CKO_DATA))
        notes += Value(*m_token, found, CKA_LABEL) == Bytes(label.begin(), label.end());
    EXPECT_EQ(notes, 1u);
    ASSERT_EQ(LoginUser(), CKR_OK);
    // All private bits in use: no room for another private object.
    m_token->WriteDataMask(0xFFFF0001u);
    // Only the mask was changed; no files were made for the extra bits. Public bits 1 to 15 are
    // still free, so the refusal shows that a private object does not spill over into the public
    // half.
    EXPECT_EQ(m_token->WriteDataObject(true, encoded.data(), encoded.size(), &handle), CKR_FUNCTION_FAILED);
    // Puts back the mask that matches the two files on the card. The lowest free private bit is
    // then 17, which gives dat17.
    m_token->WriteDataMask((1u << 16) | 1u);
    ASSERT_EQ(m_token->WriteDataObject(true, encoded.data(), encoded.size(), &handle), CKR_OK);
    EXPECT_TRUE(m_store->FileExists("vexlo", "dat17"));
    MyObject* object = m_token->ObjectStore().Get(handle);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(m_token->DeleteDataObject(*object), CKR_OK);
    m_token->ObjectStore().Release(handle);
    EXPECT_FALSE(m_store->FileExists("vexlo", "dat17"));
    // The deletion clears bit 17 alone; the bits of dat16 and dat00 stay, or their files would be
    // lost to the token.
    EXPECT_EQ(m_token->ReadDataMask(), (1u << 16) | 1u);
}

TEST_F(VirtualCardOps, SerialNumberWrittenAsTheCardIdentifier)
{
    OpenCard();
    const std::string serial = "ABC123";
    ASSERT_TRUE(m_token->SetSerialNumber(reinterpret_cast<const uint8_t*>(serial.data()), serial.size()));
    CK_TOKEN_INFO info{};
    m_token->GetTokenInfo(&info);
    EXPECT_EQ(Padded(info.serialNumber, sizeof info.serialNumber), serial);
    // The fields of the identifier little-endian: 00000000-0000-0000-0000-00000ABC123.
    EXPECT_EQ(m_store->Settings().at("identifier"), "00000000000000000000000000ABC123");
    // The refused serial must not touch the stored one. The reload that follows reads the card's
    // identifier again and still finds the first serial, without the zeros that fill the
    // identifier in front.
    EXPECT_FALSE(m_token->SetSerialNumber(reinterpret_cast<const uint8_t*>("abc"), 3));
    ASSERT_TRUE(m_token->LoadSerialNumber(false));
    m_token->GetTokenInfo(&info);
    EXPECT_EQ(Padded(info.serialNumber, sizeof info.serialNumber), serial);
}

TEST_F(VirtualCardOps, PinPolicyOfANewCard)
{
    OpenCard();
    // Builds a policy record as hex text, with the least PIN length at offset 4 and the greatest
    // at offset 8, both little-endian. The size can be changed to make a record that is not the 32
    // bytes expected; the bound of 12 keeps both fields inside it.
    auto policy = [](uint32_t minimum, uint32_t maximum, size_t size = 32)
    {
        Bytes bytes(size, 0);
        for (int i = 0; i < 4 && size >= 12; ++i)
        {
            bytes[4 + i] = static_cast<uint8_t>(minimum >> (8 * i));
            bytes[8 + i] = static_cast<uint8_t>(maximum >> (8 * i));
        }
        return vsc::HexText(bytes);
    };
    // The wanted PIN length goes in as 8 and comes back cut to the greatest allowed: 6 for a
    // policy of 4 to 6, still 8 for 4 to 12. A record of 31 bytes, a minimum of 0 or 9, or a
    // maximum of 65 does not apply and leaves the 8 alone. The variable's key is matched in either
    // case of letters and after other entries.
    const struct
    {
        std::string environment;
        bool applies;
        size_t length;
    } cases[] = {
        {"Other=1;pinpolicy=" + policy(4, 6), true, 6}, {"PinPolicy=" + policy(4, 12), true, 8},
        {"PinPolicy=" + policy(4, 6, 31), false, 8},    {"PinPolicy=" + policy(0, 6), false, 8},
        {"PinPolicy=" + policy(9, 12), false, 8},       {"PinPolicy=" + policy(4, 65), false, 8},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.environment);
        setenv("uvninit", c.environment.c_str(), 1);
        uint8_t record[32] = {};
        size_t length = 8;
        EXPECT_EQ(m_token->GetVirtualCardPinPolicy(record, &length), c.applies);
        EXPECT_EQ(length, c.length);
        if (c.applies)
        {
            // The search starts at position 6 to pass the first sign in "Other=1;", which is at 5.
            // In "PinPolicy=" the sign is at 9, so both forms yield the text of the record.
            EXPECT_EQ(vsc::HexText(record, 32), c.environment.substr(c.environment.find('=', 6) + 1));
        }
    }
    // The variable belongs to the whole process and would affect this last case and later tests,
    // so it is removed before the configuration is tried.
    unsetenv("uvninit");
    // Without the variable: [LoadedToken] PinPolicy.
    m_config.Global("[LoadedToken]\nPinPolicy=" + policy(6, 7) + "\n");
    uint8_t record[32] = {};
    size_t length = 8;
    EXPECT_TRUE(m_token->GetVirtualCardPinPolicy(record, &length));
    // The configured policy allows 6 to 7 characters, so the wanted 8 become 7.
    EXPECT_EQ(length, 7u);
}

// The checks run from the cheapest to the last: the initial PIN, the form of the key, the card's
// verdict on it, then the work itself. At each stop the card must still be there with its files
// and the same instance id.
TEST_F(VirtualCardOps, InitTokenLeavesTheCardAloneWithoutInitialPinOrTheOfficersKey)
{
    OpenCard();
    const std::string instance = m_token->InstanceId();
    TraceCapture trace;
    // No user PIN for a new card: refused, and said why.
    EXPECT_EQ(m_token->InitToken(Buffer("0x" + kAdminHex), Buffer("Alice VSC")), CKR_FUNCTION_FAILED);
    EXPECT_TRUE(trace.Contains("TokenCNG - [LoadedToken] InitialPin needs at least 8 characters"))
        << trace.All();
    m_config.Global("[LoadedToken]\nInitialPin=24681357\n");
    // A key of the right form that the card does not take, or of the wrong
    // form: nothing is deleted.
    EXPECT_EQ(m_token->InitToken(Buffer(std::string(24, 'w')), Buffer("Alice VSC")), CKR_PIN_INCORRECT);
    // A key of the right form reaches the card and costs one of three tries. The next one has 16
    // bytes and is refused as malformed, even with the label that asks for deletion.
    EXPECT_EQ(m_store->Settings().at("admintries"), "2");
    EXPECT_EQ(m_token->InitToken(Buffer(std::string(16, 'w')), Buffer("DELETE")), CKR_PIN_INVALID);
    EXPECT_TRUE(m_store->FileExists("mscp", "cmapfile"));
    EXPECT_EQ(m_token->InstanceId(), instance);
    // The right key, but no manager to carry the work out: a failure, not
    // a success with the card left as it was.
    EXPECT_EQ(m_token->InitToken(Buffer("0x" + kAdminHex), Buffer("DELETE")), CKR_FUNCTION_FAILED);
    EXPECT_TRUE(trace.Contains("TokenCNG - Card still there"));
    EXPECT_EQ(m_token->InitToken(Buffer("0x" + kAdminHex), Buffer("Alice VSC")), CKR_FUNCTION_FAILED);
    EXPECT_EQ(m_token->InstanceId(), instance);
    // The initial PIN comes from the configuration and not from a caller, and it must stay out of
    // the trace just the same.
    EXPECT_FALSE(trace.Contains("24681357"));
}

namespace
{

// The card-data cache service as the token sees it: values by card id and
// key, shared by the tokens of one test as by the processes of a session.
class ServiceValues : public CCache
{
public:
    using Store = std::map<std::pair<std::string, uint32_t>, Bytes>;
    // Each token owns its own cache object, but all of them share one map. The test holds the map
    // too, so it can read what a token stored or plant a value.
    explicit ServiceValues(std::shared_ptr<Store> values) : m_values(std::move(values)) {}
    bool IsServiceAvailable() override { return true; }
    CK_RV GetServiceValue(const void* cardId, size_t cardIdLength, uint32_t key, uint8_t* buffer,
                          uint64_t* length) override
    {
        // Looking up an unknown key adds an empty entry. A missing value and a cleared one
        // therefore look alike: success with length 0.
        const Bytes& value = (*m_values)[{std::string(static_cast<const char*>(cardId), cardIdLength), key}];
        // On entry *length is the room in the buffer, on success the size of the value. When the
        // room is too small it stays as it was.
        if (value.size() > *length)
            return CKR_BUFFER_TOO_SMALL;
        std::memcpy(buffer, value.data(), value.size());
        *length = value.size();
        return CKR_OK;
    }
    // Null data stores an empty value, which is how an entry is forgotten.
    CK_RV SetServiceValue(const void* cardId, size_t cardIdLength, uint32_t key, const uint8_t* data,
                          uint64_t length) override
    {
        (*m_values)[{std::string(static_cast<const char*>(cardId), cardIdLength), key}] =
            data ? Bytes(data, data + length) : Bytes();
        return CKR_OK;
    }

private:
    std::shared_ptr<Store> m_values;
};

} // namespace

TEST_F(VirtualCardOps, PinCacheLogsInAnotherTokenOfTheCardAndForgetsAtLogout)
{
    vsc::CardSpec spec;
    spec.containers = {Container("exchange", 1, "")};
    AddCard("Reader A", kFriendly, 1, spec);
    auto values = std::make_shared<ServiceValues::Store>();
    // The key under which the token files the PIN: the card's id as text and the kind of value. It
    // has to match what the token passes, or the lookups below would read an empty entry.
    const std::pair<std::string, uint32_t> entry = {"33221100554477668899AABBCCDDEEFF", CACHE_SERVICE_PIN};
    ASSERT_EQ(Open(kFriendly, 0x280, std::make_unique<ServiceValues>(values)), CKR_OK);
    ASSERT_EQ(LoginUser(), CKR_OK);
    EXPECT_EQ((*values)[entry], Bytes({'1', '2', '3', '4', '5', '6', '7', '8'}));
    // Another token of the card (another program of the session) is logged
    // in from the cache, and signs.
    std::unique_ptr<ProbeToken> first = std::move(m_token);
    // The first token was moved aside and not destroyed, so two tokens of one card are alive and
    // the first can log out later. Nobody calls Login on this second one.
    ASSERT_EQ(Open(kFriendly, 0x280, std::make_unique<ServiceValues>(values)), CKR_OK);
    EXPECT_TRUE(m_token->IsLoggedIn(CKU_USER, nullptr));
    ASSERT_EQ(m_token->LoadObjects(), CKR_OK);
    CBuffer signature;
    ASSERT_EQ(signature.Reserve(512), CKR_OK);
    EXPECT_EQ(
        m_token->Sign(FindById(CKO_PRIVATE_KEY, "exchange"), CKM_RSA_PKCS, Buffer(Bytes(35, 1)), signature),
        CKR_OK);
    // A cached PIN the card refuses is dropped, and nobody is logged in.
    (*values)[entry] = Bytes(8, '0');
    // The token was logged in a moment ago, but the question goes back to the cached value: the
    // planted PIN is tried on the card, fails, and takes both the entry and the login with it.
    EXPECT_FALSE(m_token->IsLoggedIn(CKU_USER, nullptr));
    EXPECT_TRUE((*values)[entry].empty());
    EXPECT_TRUE(Find(CKO_PRIVATE_KEY).empty());
    // A logout forgets the PIN for every token of the card.
    (*values)[entry] = Bytes({'1', '2', '3', '4', '5', '6', '7', '8'});
    // The logout is made on the first token and the question below is put to the second, which has
    // lost its login because the shared entry is gone.
    first->Logout();
    EXPECT_TRUE((*values)[entry].empty());
    EXPECT_FALSE(m_token->IsLoggedIn(CKU_USER, nullptr));
}

TEST_F(VirtualCardOps, ACardChangedElsewhereResetsTheToken)
{
    OpenCard();
    ASSERT_EQ(LoginUser(), CKR_OK);
    ASSERT_TRUE(m_token->IsLoggedIn(CKU_USER, nullptr));
    // The private object has to be there beforehand, or its absence after the reset would prove
    // nothing.
    ASSERT_NE(FindById(CKO_PRIVATE_KEY, "exchange"), 0u);
    // Another program re-keys the card and raises the container counter.
    ASSERT_TRUE(m_store->WriteFile(nullptr, "cardcf", Bytes{0, 0, 1, 0, 1, 0}));
    // The token starts over on a new connection, which holds no login.
    EXPECT_FALSE(m_token->IsLoggedIn(CKU_USER, nullptr));
    // The private object is gone with the login, while the public one is there again: the token
    // has reloaded its objects and not just emptied its list.
    EXPECT_EQ(FindById(CKO_PRIVATE_KEY, "exchange"), 0u);
    EXPECT_NE(FindById(CKO_PUBLIC_KEY, "exchange"), 0u);
    // The token's copy of "cardcf" now equals the file on the card. Without that update the next
    // look at the card would find a difference again and cause another reset.
    EXPECT_EQ(Bytes(m_token->CacheCopy(), m_token->CacheCopy() + 6), (Bytes{0, 0, 1, 0, 1, 0}));
}
