// The card token of a reader slot, made by CryptoKi::InsertSlot over the
// handler of a simulated card with a scripted profile: the mechanism list
// and information it builds from the card's, the mechanism policy, the
// result of a removed card, PIN changes through the PIN policy, objects
// that are already on the card, and signatures through the module's C_*
// functions checked with OpenSSL.
#include "pkcs11/tokens/CTokenSC.h"

#include "pkcs11/frontend/CryptoKi.h"
#include "pkcs11/frontend/Slot.h"
#include "pkcs11/objects/MyObject.h"
#include "pkcs11/tokens/HandlerSCFixture.h"
#include "support/TraceCapture.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

namespace
{

using namespace handler_test;
using Types = std::vector<CK_MECHANISM_TYPE>;

// Has no CKF_VERIFY, which matters where the tests mask these flags: only CKF_HW and CKF_SIGN are
// left of them for a hash-and-sign mechanism.
constexpr CK_FLAGS kRsaFlags = CKF_HW | CKF_SIGN | CKF_SIGN_RECOVER | CKF_DECRYPT | CKF_VERIFY_RECOVER;

// What the scripted card offers.
std::map<CK_MECHANISM_TYPE, CK_MECHANISM_INFO>& CardMechanisms()
{
    // One map for the whole process. MechanismProfile reads it anew on each call, so a test can
    // change the offer while the module is running.
    static std::map<CK_MECHANISM_TYPE, CK_MECHANISM_INFO> mechanisms;
    return mechanisms;
}
// Keeps the order in which the card lists its mechanisms. The map sorts by type number and would
// lose it, while the tests compare whole lists including their order.
Types& CardOrder()
{
    static Types order;
    return order;
}

// Replaces the map and the order together, so that each listed type has its information. A type
// given twice would be listed twice, with the information of its last entry.
void OfferOnCard(const std::vector<std::pair<CK_MECHANISM_TYPE, CK_MECHANISM_INFO>>& offered)
{
    CardMechanisms().clear();
    CardOrder().clear();
    for (const auto& entry : offered)
    {
        CardMechanisms()[entry.first] = entry.second;
        CardOrder().push_back(entry.first);
    }
}

// The token label the card's profile gives (empty: the profile's own).
std::string& CardLabel()
{
    // Lives as long as the process, so TearDown empties it; otherwise the next test would see the
    // label of this one.
    static std::string label;
    return label;
}

class MechanismProfile : public ScriptedProfile
{
public:
    using ScriptedProfile::ScriptedProfile;
    // With a label set, fills the field as a token label requires: blanks over the full size, then
    // the text without a terminator. "Card" in a field of 32 gives 4 letters and 28 blanks; a
    // longer text is cut at the size.
    CK_RV GetTokenLabel(uint8_t pinType, char* out, uint64_t size, bool suffix) override
    {
        if (CardLabel().empty())
            return ScriptedProfile::GetTokenLabel(pinType, out, size, suffix);
        std::memset(out, ' ', size);
        std::memcpy(out, CardLabel().data(), std::min<size_t>(size, CardLabel().size()));
        return CKR_OK;
    }
    // A null list yields only the count. A list that is too short is refused before the count is
    // written, so the caller doesn't learn the needed size from that refusal and has to ask with
    // null first.
    CK_RV GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count) override
    {
        if (list && *count < CardOrder().size())
            return CKR_BUFFER_TOO_SMALL;
        if (list)
            std::copy(CardOrder().begin(), CardOrder().end(), list);
        *count = CardOrder().size();
        return CKR_OK;
    }
    // Answers only for types offered by OfferOnCard. For others the caller's structure is left as
    // it was.
    CK_RV GetMechanismInfo(CK_MECHANISM_TYPE mechanism, CK_MECHANISM_INFO* info) override
    {
        const auto found = CardMechanisms().find(mechanism);
        if (found == CardMechanisms().end())
            return CKR_MECHANISM_INVALID;
        *info = found->second;
        return CKR_OK;
    }
};

// Makes a new profile for the script at this index of the plan. An index past the end, or an empty
// entry, gives null. SetUp plans a single script, so only index 0 yields a profile.
CProfile* MechanismProfiles(CCard* card, CCache* cache, uint64_t index, ProfileDetection&)
{
    if (index >= Plan().size() || Plan()[index] == nullptr)
        return nullptr;
    return new MechanismProfile(card, cache, Plan()[index]);
}

struct PkeyFree
{
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Borrowed, not owned: the test's Pkey frees the key, so it has to live for as long as the card
// may be asked to sign or decrypt. Null means that the card has no key, and SoftwareCard then
// refuses.
EVP_PKEY*& CardKey()
{
    static EVP_PKEY* key = nullptr;
    return key;
}

// Whether the card's key step is raw RSA (the engine pads) instead of
// PKCS #1 v1.5.
bool& RawCard()
{
    static bool raw = false;
    return raw;
}

// An ECDSA signature of the card key as the card gives it: r || s, each
// as long as the curve's order.
CK_RV EcdsaCard(const CardSpan* input, CardSpan* output)
{
    // OpenSSL returns the signature as a DER sequence of two integers of varying length, so it is
    // parsed and written out again in fixed width. For P-256 that sequence takes at most 72 bytes,
    // which fits the buffer of 128.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(CardKey(), nullptr);
    uint8_t der[128];
    size_t length = sizeof der;
    const bool ok =
        EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_sign(ctx, der, &length, input->data, input->length) == 1;
    EVP_PKEY_CTX_free(ctx);
    // On entry the output length is the room available, on return the bytes written. The two
    // halves below are 32 bytes each, so anything under 64 is refused before a byte is written.
    if (!ok || output->length < 64)
        return CKR_FUNCTION_FAILED;
    // d2i_ECDSA_SIG advances the pointer it is given, so it gets a copy and not the array.
    const unsigned char* p = der;
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(length));
    if (!sig)
        return CKR_FUNCTION_FAILED;
    // Pads with zeros on the left. An r of 31 bytes becomes 00 followed by its 31 bytes; without
    // the padding s would not start at offset 32 and the reader would split the signature wrongly.
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), output->data, 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), output->data + 32, 32);
    ECDSA_SIG_free(sig);
    output->length = 64;
    return CKR_OK;
}

// The card's private-key step (0 sign, 1 decrypt) on what the engine
// prepared, by the software key that acts as the card's.
CK_RV SoftwareCard(int operation, const CardPath*, const CardSpan* input, CardSpan* output)
{
    // Operations above 1 fail, and so does any operation without a key. An EC key is sent to
    // EcdsaCard below for signing and has no decryption.
    if (operation > 1 || !CardKey())
        return CKR_FUNCTION_FAILED;
    if (EVP_PKEY_get_base_id(CardKey()) == EVP_PKEY_EC)
        return operation == 0 ? EcdsaCard(input, output) : CKR_FUNCTION_FAILED;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(CardKey(), nullptr);
    size_t length = output->length;
    // In both modes no digest is named to OpenSSL, so it signs the input as it stands. With PKCS
    // #1 padding the engine has to supply the encoded hash; without padding it has to supply a
    // full block, 128 bytes for a 1024-bit key.
    const int padding = RawCard() ? RSA_NO_PADDING : RSA_PKCS1_PADDING;
    const bool ok =
        operation == 0 ? EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, padding) == 1 &&
                             EVP_PKEY_sign(ctx, output->data, &length, input->data, input->length) == 1
                       : EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, padding) == 1 &&
                             EVP_PKEY_decrypt(ctx, output->data, &length, input->data, input->length) == 1;
    EVP_PKEY_CTX_free(ctx);
    output->length = length;
    return ok ? CKR_OK : CKR_FUNCTION_FAILED;
}

// Works for any OpenSSL encoder of this shape. Given a null pointer, the encoder allocates the
// buffer itself, which is why it is released here after the copy. A negative length, meaning
// failure, gives an empty vector.
std::vector<uint8_t> Der(int (*encode)(const EVP_PKEY*, unsigned char**), EVP_PKEY* key)
{
    unsigned char* der = nullptr;
    const int length = encode(key, &der);
    std::vector<uint8_t> out(der, der + (length > 0 ? length : 0));
    OPENSSL_free(der);
    return out;
}

std::vector<uint8_t> SelfSigned(EVP_PKEY* key)
{
    X509* cert = X509_new();
    // The encoded version counts from zero, so 2 stands for X.509 version 3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 9);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    // The name returned still belongs to the certificate: the entry added below changes the
    // certificate directly, and the name must not be freed on its own.
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("token"), -1,
                               -1, 0);
    X509_set_issuer_name(cert, name);
    // Signing comes last because the signature covers all the fields set above; a later change
    // would invalidate it.
    X509_sign(cert, key, EVP_sha256());
    unsigned char* der = nullptr;
    const int length = i2d_X509(cert, &der);
    std::vector<uint8_t> out(der, der + (length > 0 ? length : 0));
    OPENSSL_free(der);
    X509_free(cert);
    return out;
}

// Every object gets the same ID and label, so a certificate and the keys made here belong together
// by ID. Only the last path byte tells their files apart: file 2 lies at 3F 00 50 02.
ScriptedObject Object(uint64_t kind, uint64_t typeCode, uint8_t file, std::vector<uint8_t> value,
                      uint64_t flags)
{
    ScriptedObject o;
    o.kind = kind;
    o.typeCode = typeCode;
    o.path = {0x3F, 0x00, 0x50, file};
    o.id = "K1";
    o.label = "card key";
    o.flags = flags;
    o.value = std::move(value);
    return o;
}

CBuffer Pin(const std::string& text)
{
    CBuffer pin;
    pin.Assign(text.data(), text.size());
    return pin;
}

// The two RSA entries differ in their upper limit, 2048 against 3072 bits, so a test can tell from
// which of them an added mechanism took its limits.
const CK_MECHANISM_INFO kCardRsa = {1024, 2048, kRsaFlags};
const CK_MECHANISM_INFO kCardRaw = {1024, 3072, kRsaFlags};
const CK_MECHANISM_INFO kCardEcdsa = {256, 384, CKF_HW | CKF_SIGN};

class CardTokenTest : public HandlerFixture
{
protected:
    // The base goes first because the handler is used at the end. The module isn't started here: a
    // test, or a derived SetUp, can still change the script, the offer and the settings before it
    // calls Start.
    void SetUp() override
    {
        HandlerFixture::SetUp();
        OfferOnCard({{CKM_RSA_PKCS, kCardRsa}, {CKM_ECDSA, kCardEcdsa}});
        m_script.pin = "1234";
        Plan() = {&m_script};
        m_handler->SetProfileMaker(&MechanismProfiles);
    }
    void TearDown() override
    {
        // Repeated until the module no longer answers CKR_OK, which also covers a test that has
        // already finalised it. The module has to stop before the fixture goes on, since slot 1
        // works on a handler that the fixture owns.
        while (C_Finalize(nullptr) == CKR_OK)
        {
        }
        CardKey() = nullptr;
        RawCard() = false;
        CardLabel().clear();
        HandlerFixture::TearDown();
    }
    // The module started with the settings and the reader slot 1 inserted.
    void Start(const std::string& settings = "")
    {
        // The settings are in place before the module is initialised, and the slot is inserted
        // into the running module. The token pointer belongs to the slot, so after a restart the
        // old one must not be used; each Start fetches it again.
        m_config.Global(settings);
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        ASSERT_EQ(CryptoKi::Global().InsertSlot(1, m_handler.get()), CKR_OK);
        Slot* slot = CryptoKi::Global().FindSlot(1);
        ASSERT_NE(slot, nullptr);
        token = dynamic_cast<CTokenSC*>(slot->Token());
        ASSERT_NE(token, nullptr);
    }
    // Asks through the module, first for the count and then for the list. The final resize follows
    // the second answer, in case fewer types come back than were announced.
    Types Mechanisms()
    {
        CK_ULONG count = 0;
        EXPECT_EQ(C_GetMechanismList(1, nullptr, &count), CKR_OK);
        Types types(count);
        EXPECT_EQ(C_GetMechanismList(1, types.data(), &count), CKR_OK);
        types.resize(count);
        return types;
    }
    static bool Has(const Types& types, CK_MECHANISM_TYPE type)
    {
        return std::find(types.begin(), types.end(), type) != types.end();
    }

    ProfileScript m_script;
    CTokenSC* token = nullptr;
};

// The software additions that follow the card's mechanisms.
const Types kSoftware = {CKM_SHA_1,  CKM_SHA_1_HMAC,  CKM_SHA224,      CKM_SHA224_HMAC,
                         CKM_SHA256, CKM_SHA256_HMAC, CKM_SHA384,      CKM_SHA384_HMAC,
                         CKM_SHA512, CKM_SHA512_HMAC, CKM_PKCS5_PBKD2, CKM_AES_CMAC};

// Takes the head by value, so the constant lists stay unchanged and the calls can be nested. The
// order is kept, head first.
Types Concat(Types head, const Types& tail)
{
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

TEST_F(CardTokenTest, MechanismListAddsOaepAndPssOnlyWithRawRsa)
{
    // A card that signs ECDSA signs the hashes the engine makes.
    const Types kEcdsaHashes = {CKM_ECDSA_SHA1, CKM_ECDSA_SHA224, CKM_ECDSA_SHA256, CKM_ECDSA_SHA384,
                                CKM_ECDSA_SHA512};
    const Types hashAndSign = {CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_SHA1_RSA_PKCS,   CKM_SHA224_RSA_PKCS,
                               CKM_SHA256_RSA_PKCS,       CKM_SHA384_RSA_PKCS, CKM_SHA512_RSA_PKCS};
    // The lists are compared with their order: the card's own mechanisms as the card gives them,
    // then the additions group by group. That makes 2 + 6 + 5 + 12 = 25 types for the first card
    // and 2 + 6 + 7 + 12 = 27 for the second.
    const struct
    {
        const char* name;
        std::vector<std::pair<CK_MECHANISM_TYPE, CK_MECHANISM_INFO>> card;
        Types expected;
    } cases[] = {
        {"no raw RSA",
         {{CKM_RSA_PKCS, kCardRsa}, {CKM_ECDSA, kCardEcdsa}},
         Concat(Concat(Concat({CKM_RSA_PKCS, CKM_ECDSA}, hashAndSign), kEcdsaHashes), kSoftware)},
        {"raw RSA",
         {{CKM_RSA_PKCS, kCardRsa}, {CKM_RSA_X_509, kCardRaw}},
         Concat(Concat(Concat({CKM_RSA_PKCS, CKM_RSA_X_509}, hashAndSign),
                       {CKM_RSA_PKCS_OAEP, CKM_RSA_PKCS_PSS, CKM_SHA1_RSA_PKCS_PSS, CKM_SHA224_RSA_PKCS_PSS,
                        CKM_SHA256_RSA_PKCS_PSS, CKM_SHA384_RSA_PKCS_PSS, CKM_SHA512_RSA_PKCS_PSS}),
                kSoftware)},
    };
    Start();
    for (const auto& c : cases)
    {
        // The module is started once for both cards. The new offer shows up without a restart
        // because the token asks the card again when the list is requested.
        OfferOnCard(c.card);
        EXPECT_EQ(Mechanisms(), c.expected) << c.name;
        EXPECT_EQ(token->RawRsa(), c.card.size() == 2 && c.card[1].first == CKM_RSA_X_509 ? 1u : 0u)
            << c.name;
        // Room for 3 of the 25 or 27 types: the call is refused, but the count comes back as the
        // full number, so the caller knows what to allocate.
        CK_ULONG small = 3;
        CK_MECHANISM_TYPE three[3];
        EXPECT_EQ(C_GetMechanismList(1, three, &small), CKR_BUFFER_TOO_SMALL) << c.name;
        EXPECT_EQ(small, c.expected.size()) << c.name;
    }
}

TEST_F(CardTokenTest, HashAndSignMechanismsTakeTheCardLimitsOfTheirBaseWithoutRecover)
{
    Start();
    CK_MECHANISM_INFO info{};
    // Without raw RSA the card's raw RSA is no mechanism at all.
    EXPECT_EQ(C_GetMechanismInfo(1, CKM_RSA_X_509, &info), CKR_MECHANISM_INVALID);
    // Limits of 1024 to 2048 bits are those of kCardRsa, the PKCS #1 entry of the card. The
    // decrypt and recover flags of that entry aren't passed on.
    ASSERT_EQ(C_GetMechanismInfo(1, CKM_SHA256_RSA_PKCS, &info), CKR_OK);
    EXPECT_EQ(info.ulMinKeySize, 1024u);
    EXPECT_EQ(info.ulMaxKeySize, 2048u);
    // Only what the card does that a hash-and-sign mechanism can use.
    EXPECT_EQ(info.flags, kRsaFlags & (CKF_HW | CKF_SIGN | CKF_VERIFY));
    ASSERT_EQ(C_GetMechanismInfo(1, CKM_RSA_PKCS, &info), CKR_OK);
    EXPECT_EQ(info.flags, kRsaFlags) << "the base mechanism keeps its flags";
    // Key-pair generation the card does not list takes its RSA limits.
    ASSERT_EQ(C_GetMechanismInfo(1, CKM_RSA_PKCS_KEY_PAIR_GEN, &info), CKR_OK);
    // Only the key sizes are borrowed from the RSA entry. The flags are those of key generation,
    // with none of the signing or decryption flags.
    EXPECT_EQ(info.ulMaxKeySize, 2048u);
    EXPECT_EQ(info.flags, CKF_HW | CKF_GENERATE_KEY_PAIR);
    // Digests come from the software table.
    ASSERT_EQ(C_GetMechanismInfo(1, CKM_SHA256, &info), CKR_OK);
    EXPECT_EQ(info.flags, CKF_DIGEST);

    // With raw RSA, PSS and OAEP take the raw RSA limits.
    OfferOnCard({{CKM_RSA_PKCS, kCardRsa}, {CKM_RSA_X_509, kCardRaw}});
    // Called for its effect, not its result: the token takes in the new offer before the
    // information calls below ask about it.
    Mechanisms();
    ASSERT_EQ(C_GetMechanismInfo(1, CKM_SHA256_RSA_PKCS_PSS, &info), CKR_OK);
    // 3072 can only come from the raw RSA entry, since the PKCS #1 entry ends at 2048.
    EXPECT_EQ(info.ulMaxKeySize, 3072u);
    EXPECT_EQ(info.flags & (CKF_SIGN_RECOVER | CKF_VERIFY_RECOVER), 0u);
    ASSERT_EQ(C_GetMechanismInfo(1, CKM_RSA_PKCS_OAEP, &info), CKR_OK);
    EXPECT_EQ(info.ulMaxKeySize, 3072u);
    // OAEP padded here over the card's raw RSA encrypts and unwraps.
    EXPECT_EQ(info.flags, CKF_HW | CKF_ENCRYPT | CKF_DECRYPT | CKF_WRAP | CKF_UNWRAP);
}

TEST_F(CardTokenTest, MechanismPolicyFiltersTheCardsListAndTheAdditions)
{
    // This card lists CKM_ECDSA_SHA256 itself. It is therefore expected in the card's own place,
    // right after CKM_ECDSA, and not a second time among the added hashes.
    OfferOnCard({{CKM_RSA_PKCS, kCardRsa},
                 {CKM_RSA_X_509, kCardRaw},
                 {CKM_ECDSA, kCardEcdsa},
                 {CKM_ECDSA_SHA256, kCardEcdsa}});
    // A pattern is matched against the start of the name, so CKM_RSA* leaves CKM_SHA256_RSA_PKCS
    // in the list. The PSS forms with a hash are missing all the same, because they are added only
    // over raw RSA, which is denied here. CKM_SHA256 without a star doesn't let CKM_SHA256_HMAC
    // in.
    const struct
    {
        const char* settings;
        Types expected;
    } cases[] = {
        {"[Pkcs11]\nMechanismDeny=CKM_RSA*\n",
         Concat({CKM_ECDSA, CKM_ECDSA_SHA256, CKM_SHA1_RSA_PKCS, CKM_SHA224_RSA_PKCS, CKM_SHA256_RSA_PKCS,
                 CKM_SHA384_RSA_PKCS, CKM_SHA512_RSA_PKCS, CKM_ECDSA_SHA1, CKM_ECDSA_SHA224, CKM_ECDSA_SHA384,
                 CKM_ECDSA_SHA512},
                kSoftware)},
        {"[Pkcs11]\nMechanismAllow=CKM_SHA256;CKM_ECDSA*\n",
         {CKM_ECDSA, CKM_ECDSA_SHA256, CKM_ECDSA_SHA1, CKM_ECDSA_SHA224, CKM_ECDSA_SHA384, CKM_ECDSA_SHA512,
          CKM_SHA256}},
    };
    for (const auto& c : cases)
    {
        Start(c.settings);
        EXPECT_EQ(Mechanisms(), c.expected) << c.settings;
        // Refused in both cases for different reasons: the first list denies it by pattern, the
        // second doesn't name it among the allowed ones.
        EXPECT_FALSE(token->IsMechanismAllowed(CKM_RSA_PKCS)) << c.settings;
        while (C_Finalize(nullptr) == CKR_OK)
        {
        }
    }
}

TEST_F(CardTokenTest, PinChangesFollowTheSmartCardPolicy)
{
    // The old PIN is the card's in each row: the first change keeps "1234", the next three are
    // refused, and the change to "5678" comes last. "56ab" has the 4 characters required, so its
    // refusal is due to PinType. The last row shows that the soft-token section has no say over a
    // card.
    const struct
    {
        const char* settings;
        const char* oldPin;
        const char* newPin;
        CK_RV result;
    } cases[] = {
        {"", "1234", "1234", CKR_OK},
        {"[SmartCard]\nPinHistory=2\n", "1234", "1234", CKR_PIN_INVALID},
        {"[SmartCard]\nPinMinLen=6\n", "1234", "5678", CKR_PIN_LEN_RANGE},
        {"[SmartCard]\nPinMinLen=4\nPinType=4\n", "1234", "56ab", CKR_PIN_INVALID},
        {"[SoftToken]\nPinMinLen=6\n", "1234", "5678", CKR_OK},
    };
    for (const auto& c : cases)
    {
        Start(c.settings);
        EXPECT_EQ(token->SetPin(CKU_USER, Pin(c.oldPin), Pin(c.newPin)), c.result) << c.settings;
        while (C_Finalize(nullptr) == CKR_OK)
        {
        }
    }

    // An unblock checks the new PIN but no history.
    Start("[SmartCard]\nPinMinLen=6\nPinHistory=2\n");
    EXPECT_EQ(token->UnlockPin(Pin("PUK-1"), Pin("12345")), CKR_PIN_LEN_RANGE);
    // Still empty: a new PIN of 5 characters is refused by the policy before the card is asked, so
    // the failed attempt never reaches it with the PUK.
    EXPECT_EQ(m_script.unblockNew, "");
    EXPECT_EQ(token->UnlockPin(Pin("PUK-1"), Pin("123456")), CKR_OK);
    EXPECT_EQ(m_script.unblockPuk, "PUK-1");
    EXPECT_EQ(m_script.unblockNew, "123456");
}

TEST_F(CardTokenTest, SinglePinBlanksTheParenthesisedSuffixOfTheLabel)
{
    // Reads the label afresh through the module on each call and drops the padding. The blank that
    // stood before a removed suffix goes with it, which is why "Card (PIN1)" is expected as
    // "Card".
    const auto label = [&]
    {
        CK_TOKEN_INFO info{};
        EXPECT_EQ(C_GetTokenInfo(1, &info), CKR_OK);
        const std::string text(reinterpret_cast<const char*>(info.label), sizeof info.label);
        return text.substr(0, text.find_last_not_of(' ') + 1);
    };
    // A card of two PINs: the profile names the slot's PIN in its label.
    m_script.pinCount = 2;
    for (const char* settings : {"", "[Pkcs11]\nSinglePin=1\n"})
    {
        Start(settings);
        // Without settings the string is empty, its first character is the terminator, and the
        // full label with its suffix is expected.
        EXPECT_EQ(label(), *settings ? "SmartCard" : "SmartCard (PIN1)") << settings;
        while (C_Finalize(nullptr) == CKR_OK)
        {
        }
    }

    // Only a last "(...)" goes, and only when '(' is not the label's first
    // character.
    const struct
    {
        const char* card;
        const char* shown;
    } cases[] = {
        {"Card (PIN1)", "Card"}, {"Card (a) (b)", "Card (a)"},
        {"A(B)", "A"},           {"X()", "X"},
        {"(PIN1)", "(PIN1)"},    {"Card (PIN1) tail", "Card (PIN1) tail"},
        {"Card)", "Card)"},      {"A name of thirty-two chars(PIN1)", "A name of thirty-two chars"},
    };
    // In "A(B)" the parenthesis is at index 1 and the suffix goes; in "(PIN1)" it is at index 0
    // and the label stays whole. The long name fills all 32 characters, 26 plus 6, so its closing
    // parenthesis is the last byte of the field with no blank behind it.
    Start("[Pkcs11]\nSinglePin=1\n");
    for (const auto& c : cases)
    {
        CardLabel() = c.card;
        EXPECT_EQ(label(), c.shown) << c.card;
    }
}

TEST_F(CardTokenTest, AnExpiredLoginTimeoutLogsTheCardOut)
{
    Start();
    ASSERT_EQ(token->Login(CKU_USER, Pin("1234")), CKR_OK);
    EXPECT_TRUE(token->IsLoggedIn(CKU_USER, nullptr));
    EXPECT_EQ(token->Login(CKU_USER, Pin("9999")), CKR_PIN_INCORRECT);
    // Logs in again with the right PIN, so that the timeout below starts from a valid login
    // whatever the failed attempt did to the earlier one.
    ASSERT_EQ(token->Login(CKU_USER, Pin("1234")), CKR_OK);
    ASSERT_EQ(token->SetLoginTimeout(0), CKR_OK);
    // The expiry lies before the clock's next second.
    const time_t start = time(nullptr);
    // Time counts in whole seconds here, and a timeout of 0 has not necessarily passed within the
    // second it was set in. The loop waits for the next second, at most about one, looking every
    // 10 ms.
    while (time(nullptr) == start)
        usleep(10000);
    EXPECT_FALSE(token->IsLoggedIn(CKU_USER, nullptr));
    // The expiry reaches the handler as well: the card's login is gone, not only the token's view
    // of it. Asking the token once more gives the same answer.
    EXPECT_EQ(m_handler->LoginType(1), HANDLER_LOGIN_NONE);
    EXPECT_FALSE(token->IsLoggedIn(CKU_USER, nullptr));
}

// ---- Card keys through the module -----------------------------------------------------

class CardTokenKeyTest : public CardTokenTest
{
protected:
    void SetUp() override
    {
        CardTokenTest::SetUp();
        // 1024 bits is the lower limit of the card's RSA entry and gives signatures and
        // ciphertexts of 128 bytes, the size the tests below rely on.
        m_key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024)));
        ASSERT_TRUE(m_key);
        CardKey() = m_key.get();
        m_script.keyOperation = &SoftwareCard;
        m_certificate = SelfSigned(m_key.get());
        // Certificate, public key and private key share one ID. The private key has no value of
        // its own: its operations go through the scripted key step to SoftwareCard. The objects
        // have to be in the script before Start brings in the card.
        m_script.objects = {Object(1, CKC_X_509, 1, m_certificate, 0x01),
                            Object(2, CKK_RSA, 2, Der(&i2d_PUBKEY, m_key.get()), 0x01),
                            Object(3, CKK_RSA, 3, {}, 0x01 | HANDLER_FLAG_PRIVATE)};
        Start();
        ASSERT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &m_session),
                  CKR_OK);
    }
    CK_RV Login()
    {
        std::string pin = "1234";
        return C_Login(m_session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size());
    }
    // Returns at most 8 handles. The search must be closed with C_FindObjectsFinal, because a
    // session runs one search at a time and a second C_FindObjectsInit would be refused. Private
    // keys are looked up after Login, since private objects are hidden from a session that isn't
    // logged in.
    std::vector<CK_OBJECT_HANDLE> Find(CK_OBJECT_CLASS objectClass)
    {
        CK_ATTRIBUTE pattern[] = {{CKA_CLASS, &objectClass, sizeof objectClass}};
        std::vector<CK_OBJECT_HANDLE> handles(8);
        CK_ULONG count = 0;
        EXPECT_EQ(C_FindObjectsInit(m_session, pattern, 1), CKR_OK);
        EXPECT_EQ(C_FindObjects(m_session, handles.data(), handles.size(), &count), CKR_OK);
        EXPECT_EQ(C_FindObjectsFinal(m_session), CKR_OK);
        handles.resize(count);
        return handles;
    }
    // Signs in one step into a buffer of 512 bytes, more than the 128 of RSA or the 64 of ECDSA
    // used here. A failed C_Sign leaves the signature empty, while a refused C_SignInit returns
    // before the vector is touched.
    CK_RV Sign(CK_OBJECT_HANDLE key, const std::string& data, std::vector<uint8_t>& signature,
               CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, nullptr, 0})
    {
        CK_RV rv = C_SignInit(m_session, &mechanism, key);
        if (rv != CKR_OK)
            return rv;
        signature.assign(512, 0);
        CK_ULONG length = signature.size();
        rv = C_Sign(m_session, reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(data.data())), data.size(),
                    signature.data(), &length);
        signature.resize(rv == CKR_OK ? length : 0);
        return rv;
    }

    Pkey m_key;
    std::vector<uint8_t> m_certificate;
    CK_SESSION_HANDLE m_session = 0;
};

TEST_F(CardTokenKeyTest, Sha256RsaSignatureVerifiesWithOpenSslAndARemovedCardClosesTheSession)
{
    ASSERT_EQ(Login(), CKR_OK);
    const auto keys = Find(CKO_PRIVATE_KEY);
    ASSERT_EQ(keys.size(), 1u);
    const std::string document = "the document the card signs";
    std::vector<uint8_t> signature;
    ASSERT_EQ(Sign(keys[0], document, signature), CKR_OK);
    ASSERT_EQ(signature.size(), 128u);

    EVP_MD_CTX* verify = EVP_MD_CTX_new();
    // OpenSSL hashes the document itself and expects PKCS #1 v1.5 padding by default, so success
    // confirms the digest and its encoding as well as the key operation.
    ASSERT_EQ(EVP_DigestVerifyInit(verify, nullptr, EVP_sha256(), nullptr, m_key.get()), 1);
    EXPECT_EQ(EVP_DigestVerify(verify, signature.data(), signature.size(),
                               reinterpret_cast<const unsigned char*>(document.data()), document.size()),
              1);
    EVP_MD_CTX_free(verify);

    m_reader->Remove();
    // Same key and document as the successful call above, so only the removed card accounts for
    // the changed result.
    EXPECT_EQ(Sign(keys[0], document, signature), CKR_SESSION_CLOSED);
    CK_MECHANISM_TYPE types[4];
    // The room for 4 types would be too small for this card's list, yet the missing card is what
    // gets reported.
    CK_ULONG count = 4;
    // Information calls pass the handler's answer on.
    EXPECT_EQ(token->GetMechanismList(types, &count), CKR_TOKEN_NOT_PRESENT);
    EXPECT_FALSE(token->IsTokenPresent(false)) << "nobody polls: the card is asked";
}

TEST_F(CardTokenKeyTest, PssSignatureAndOaepDecryptionRunOnTheCardsRawRsa)
{
    // The base SetUp has already started the module with a card that lacks raw RSA. It is stopped
    // so that the new offer and the raw key step apply from the start; the session ends with it
    // and is opened again below.
    C_Finalize(nullptr);
    OfferOnCard({{CKM_RSA_PKCS, kCardRsa}, {CKM_RSA_X_509, kCardRaw}});
    RawCard() = true;
    Start();
    ASSERT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &m_session), CKR_OK);
    ASSERT_EQ(Login(), CKR_OK);
    const auto keys = Find(CKO_PRIVATE_KEY);
    ASSERT_EQ(keys.size(), 1u);

    // A salt of 32 bytes, the length of a SHA-256 digest. The verification below has to name the
    // same length and the PSS padding, or it would reject a good signature.
    CK_RSA_PKCS_PSS_PARAMS pss = {CKM_SHA256, CKG_MGF1_SHA256, 32};
    const std::string document = "signed with PSS";
    std::vector<uint8_t> signature;
    ASSERT_EQ(Sign(keys[0], document, signature, {CKM_SHA256_RSA_PKCS_PSS, &pss, sizeof pss}), CKR_OK);
    EVP_MD_CTX* verify = EVP_MD_CTX_new();
    EVP_PKEY_CTX* vctx = nullptr;
    ASSERT_EQ(EVP_DigestVerifyInit(verify, &vctx, EVP_sha256(), nullptr, m_key.get()), 1);
    // The context is created by EVP_DigestVerifyInit and belongs to verify, so it can be set only
    // after that call and is freed together with it.
    EVP_PKEY_CTX_set_rsa_padding(vctx, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_rsa_pss_saltlen(vctx, 32);
    EXPECT_EQ(EVP_DigestVerify(verify, signature.data(), signature.size(),
                               reinterpret_cast<const unsigned char*>(document.data()), document.size()),
              1);
    EVP_MD_CTX_free(verify);

    // Encrypted by OpenSSL with OAEP (SHA-1), decrypted through the card.
    const std::string secret = "a session key";
    uint8_t cipher[128];
    size_t cipherLength = sizeof cipher;
    EVP_PKEY_CTX* ectx = EVP_PKEY_CTX_new(m_key.get(), nullptr);
    ASSERT_EQ(EVP_PKEY_encrypt_init(ectx), 1);
    EVP_PKEY_CTX_set_rsa_padding(ectx, RSA_PKCS1_OAEP_PADDING);
    ASSERT_EQ(EVP_PKEY_encrypt(ectx, cipher, &cipherLength,
                               reinterpret_cast<const unsigned char*>(secret.data()), secret.size()),
              1);
    EVP_PKEY_CTX_free(ectx);
    // SHA-1 for both the hash and the mask, with no label, matches what OpenSSL used above, where
    // only the padding was chosen and its defaults applied.
    CK_RSA_PKCS_OAEP_PARAMS oaep = {CKM_SHA_1, CKG_MGF1_SHA1, CKZ_DATA_SPECIFIED, nullptr, 0};
    CK_MECHANISM mechanism = {CKM_RSA_PKCS_OAEP, &oaep, sizeof oaep};
    ASSERT_EQ(C_DecryptInit(m_session, &mechanism, keys[0]), CKR_OK);
    std::vector<uint8_t> plain(128);
    CK_ULONG plainLength = plain.size();
    ASSERT_EQ(C_Decrypt(m_session, cipher, cipherLength, plain.data(), &plainLength), CKR_OK);
    // The card's raw step yields a full block of 128 bytes. After the engine has removed the
    // padding, the length must be that of the secret, 13 bytes.
    EXPECT_EQ(std::string(plain.begin(), plain.begin() + plainLength), secret);
}

TEST_F(CardTokenKeyTest, AKeyPairGeneratedOnTheCardSignsForItsPublicKey)
{
    // What the card generates: a key of the test's, its public key file
    // next to the new private key.
    Pkey generated(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024)));
    ASSERT_TRUE(generated);
    // The path that Object fills in is replaced by the place where the script puts a new key. The
    // public file's path differs from it in the top bit of the last byte, so 01 would become 81.
    ScriptedObject privateFile = Object(99, 0, 0, {}, 0);
    privateFile.path = m_script.newPath;
    ScriptedObject publicFile = Object(99, 0, 0, Der(&i2d_PUBKEY, generated.get()), 0);
    publicFile.path = m_script.newPath;
    publicFile.path.back() ^= 0x80;
    m_script.objects.push_back(privateFile);
    m_script.objects.push_back(publicFile);
    ASSERT_EQ(Login(), CKR_OK);
    // From here on the card works with the generated key. A signature made with the fixture's key
    // would fail the verification at the end.
    CardKey() = generated.get();

    CK_BBOOL yes = CK_TRUE;
    CK_ULONG bits = 1024;
    // The exponent 65537, written big-endian as PKCS #11 expects. It is also OpenSSL's default for
    // new RSA keys, so the template agrees with the key generated above.
    CK_BYTE exponent[] = {1, 0, 1};
    // Differs from the "K1" of the objects already on the card. The templates give length 1,
    // leaving out the terminator.
    char id[] = "G";
    CK_ATTRIBUTE publicTemplate[] = {{CKA_TOKEN, &yes, sizeof yes},
                                     {CKA_MODULUS_BITS, &bits, sizeof bits},
                                     {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
                                     {CKA_ID, id, 1}};
    CK_ATTRIBUTE privateTemplate[] = {{CKA_TOKEN, &yes, sizeof yes},
                                      {CKA_PRIVATE, &yes, sizeof yes},
                                      {CKA_SIGN, &yes, sizeof yes},
                                      {CKA_ID, id, 1}};
    CK_MECHANISM mechanism = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    ASSERT_EQ(C_GenerateKeyPair(m_session, &mechanism, publicTemplate, 4, privateTemplate, 4, &publicKey,
                                &privateKey),
              CKR_OK);
    EXPECT_EQ(m_script.changes, std::vector<std::string>{"GenerateKeyPair"});

    // The public key object carries the generated modulus.
    std::vector<uint8_t> modulus(256);
    CK_ATTRIBUTE attribute = {CKA_MODULUS, modulus.data(), modulus.size()};
    ASSERT_EQ(C_GetAttributeValue(m_session, publicKey, &attribute, 1), CKR_OK);
    // Cut to the length the token reports. The expected value has no leading zeros either, so both
    // come to 128 bytes for a 1024-bit key.
    modulus.resize(attribute.ulValueLen);
    BIGNUM* n = nullptr;
    // OpenSSL allocates the number because n is null, and the caller has to free it.
    ASSERT_EQ(EVP_PKEY_get_bn_param(generated.get(), OSSL_PKEY_PARAM_RSA_N, &n), 1);
    std::vector<uint8_t> expected(BN_num_bytes(n));
    BN_bn2bin(n, expected.data());
    BN_free(n);
    EXPECT_EQ(modulus, expected);

    const std::string document = "signed by the new key";
    std::vector<uint8_t> signature;
    ASSERT_EQ(Sign(privateKey, document, signature), CKR_OK);
    EVP_MD_CTX* verify = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestVerifyInit(verify, nullptr, EVP_sha256(), nullptr, generated.get()), 1);
    EXPECT_EQ(EVP_DigestVerify(verify, signature.data(), signature.size(),
                               reinterpret_cast<const unsigned char*>(document.data()), document.size()),
              1);
    EVP_MD_CTX_free(verify);
}

TEST_F(CardTokenKeyTest, EcdsaSha256SignatureVerifiesWithOpenSsl)
{
    Pkey ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    ASSERT_TRUE(ec);
    C_Finalize(nullptr);
    // Replaces the RSA objects and the certificate by an EC key pair, in files 4 and 5. The module
    // is stopped at this point, so the next Start finds only these.
    m_script.objects = {Object(2, CKK_EC, 4, Der(&i2d_PUBKEY, ec.get()), 0x01),
                        Object(3, CKK_EC, 5, {}, 0x01 | HANDLER_FLAG_PRIVATE)};
    CardKey() = ec.get();
    Start();
    ASSERT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &m_session), CKR_OK);
    ASSERT_EQ(Login(), CKR_OK);
    const auto keys = Find(CKO_PRIVATE_KEY);
    ASSERT_EQ(keys.size(), 1u);

    const std::string document = "signed on the curve";
    std::vector<uint8_t> signature;
    ASSERT_EQ(Sign(keys[0], document, signature, {CKM_ECDSA_SHA256, nullptr, 0}), CKR_OK);
    // The raw form from EcdsaCard, r and s of 32 bytes each. OpenSSL verifies the DER form, so the
    // two halves are put together again below.
    ASSERT_EQ(signature.size(), 64u);
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // ECDSA_SIG_set0 takes over both numbers; freeing sig releases them too, and they must not be
    // freed separately.
    ECDSA_SIG_set0(sig, BN_bin2bn(signature.data(), 32, nullptr),
                   BN_bin2bn(signature.data() + 32, 32, nullptr));
    unsigned char* der = nullptr;
    const int derLength = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    EVP_MD_CTX* verify = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestVerifyInit(verify, nullptr, EVP_sha256(), nullptr, ec.get()), 1);
    EXPECT_EQ(EVP_DigestVerify(verify, der, static_cast<size_t>(derLength),
                               reinterpret_cast<const unsigned char*>(document.data()), document.size()),
              1);
    EVP_MD_CTX_free(verify);
    OPENSSL_free(der);
}

TEST_F(CardTokenKeyTest, ACertificateAlreadyOnTheCardIsNotWrittenAgain)
{
    ASSERT_EQ(Login(), CKR_OK);
    const auto certificates = Find(CKO_CERTIFICATE);
    ASSERT_EQ(certificates.size(), 1u);
    // Forgets what the script has recorded so far, so that any entry found below comes from
    // C_CreateObject.
    m_script.changes.clear();

    CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    CK_BBOOL yes = CK_TRUE;
    char id[] = "K1";
    CK_ATTRIBUTE pattern[] = {{CKA_CLASS, &certificateClass, sizeof certificateClass},
                              {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
                              {CKA_TOKEN, &yes, sizeof yes},
                              {CKA_ID, id, 2},
                              {CKA_VALUE, m_certificate.data(), m_certificate.size()}};
    CK_OBJECT_HANDLE handle = 0;
    TraceCapture trace;
    // Creating the duplicate succeeds instead of failing: the caller gets the handle of the object
    // that is already there, with the same ID and the same bytes.
    ASSERT_EQ(C_CreateObject(m_session, pattern, 5, &handle), CKR_OK);
    EXPECT_TRUE(trace.Contains("TokenSC - Object already available"));
    EXPECT_EQ(handle, certificates[0]);
    // The streamed text is evaluated only when the check fails, that is when there is at least one
    // change, so front() is not called on an empty list.
    EXPECT_TRUE(m_script.changes.empty()) << m_script.changes.front();
    EXPECT_EQ(Find(CKO_CERTIFICATE).size(), 1u);
}

} // namespace
