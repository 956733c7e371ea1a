// The PIV card application, its card manager and the YubiKey and Feitian
// extensions (see PivCards.h).  Written from SP 800-73-4 (command
// interface, status words, algorithm identifiers, key references) and the
// vendors' descriptions of their commands.
#include "cardsim/piv/PivCards.h"

#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace cardsim
{
namespace
{

// Simulates PIV cards: the PIV application, a card manager and vendor commands of YubiKey and
// Feitian tokens, with builders for the data objects tests put on them. Select records the chosen
// applet in the shared PivState, and the other standard commands check it first. PINs and keys
// live in the Card; objects, the management key, the pending challenge and the administrator flag
// live in PivState. ManagementAuthenticate sets that flag, which is needed to write objects,
// generate or import keys and change the management key. PivCard, YubiKey and FeitianCard assemble
// handlers and state; MakePivCard adds the PIN and PUK.
const Bytes kPivAid = FromHex("A0 00 00 03 08 00 00 10 00");
const Bytes kCardManagerAid = FromHex("A0 00 00 00 03 00 00");
const Bytes kYubiManagementAid = FromHex("A0 00 00 05 27 47 11 17");

// SP 800-73-4 status words.
constexpr uint16_t kSecurity = 0x6982;
constexpr uint16_t kBlocked = 0x6983;
constexpr uint16_t kConditions = 0x6985;
constexpr uint16_t kWrongData = 0x6A80;
constexpr uint16_t kNotFound = 0x6A82;
constexpr uint16_t kWrongP1P2 = 0x6A86;
constexpr uint16_t kReferenceNotFound = 0x6A88;
constexpr uint16_t kInsNotSupported = 0x6D00;

// Algorithm identifiers (SP 800-78-4).
constexpr uint8_t kAlg3Des = 0x03;
constexpr uint8_t kAlgRsa1024 = 0x06;
constexpr uint8_t kAlgRsa2048 = 0x07;
constexpr uint8_t kAlgP256 = 0x11;
constexpr uint8_t kAlgP384 = 0x14;

using State = std::shared_ptr<PivState>;

// Accepts four single slots, the twenty references 82 to 95 and F9. The management key's reference
// is not among them, which is why GeneralAuthenticate handles that one before asking here.
bool IsKeySlot(uint8_t reference)
{
    return reference == 0x9A || reference == 0x9C || reference == 0x9D || reference == 0x9E ||
           (reference >= 0x82 && reference <= 0x95) || reference == 0xF9;
}

// The PIN a slot's use needs: none for the card authentication key 9E.
uint8_t SlotPin(uint8_t reference)
{
    return reference == 0x9E ? kAlways : piv::kPin;
}

// Ties the algorithm byte of a command to the stored key's type and size in bytes: 07 needs an RSA
// key of 256 bytes, 11 an elliptic one of 32. An unlisted byte fits no key.
bool AlgorithmFits(const Key& key, uint8_t algorithm)
{
    switch (algorithm)
    {
    case kAlgRsa1024:
        return key.IsRsa() && key.Size() == 128;
    case kAlgRsa2048:
        return key.IsRsa() && key.Size() == 256;
    case kAlgP256:
        return !key.IsRsa() && key.Size() == 32;
    case kAlgP384:
        return !key.IsRsa() && key.Size() == 48;
    default:
        return false;
    }
}

// Encrypts under a 24-byte key with padding off, so block must be a multiple of 8 bytes.
// ManagementAuthenticate passes 8-byte challenges and checks the length of the host's before it
// calls.
Bytes Des3Ecb(const Bytes& key, const Bytes& block)
{
    Bytes out(block.size() + 8);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    int total = 0;
    EVP_EncryptInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, key.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &n, block.data(), static_cast<int>(block.size()));
    total = n;
    EVP_EncryptFinal_ex(ctx, out.data() + total, &n);
    total += n;
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(total));
    return out;
}

// The public key template 7F 49 of a key.
Bytes PublicTemplate(const Key& key)
{
    EVP_PKEY* pair = key.DupPair();
    Bytes inner;
    if (key.IsRsa())
    {
        BIGNUM* n = nullptr;
        BIGNUM* e = nullptr;
        EVP_PKEY_get_bn_param(pair, OSSL_PKEY_PARAM_RSA_N, &n);
        EVP_PKEY_get_bn_param(pair, OSSL_PKEY_PARAM_RSA_E, &e);
        // Sized from the number itself, so 81 holds the modulus without a leading zero byte: 256
        // bytes for a 2048-bit key.
        Bytes modulus(static_cast<size_t>(BN_num_bytes(n)));
        Bytes exponent(static_cast<size_t>(BN_num_bytes(e)));
        BN_bn2bin(n, modulus.data());
        BN_bn2bin(e, exponent.data());
        BN_free(n);
        BN_free(e);
        inner = Concat(Tlv(0x81, modulus), Tlv(0x82, exponent));
    }
    else
    {
        // 133 bytes are enough for an uncompressed point of P-521, 1 + 2 * 66; P-256 fills 65 and
        // P-384 97, and length cuts off the rest.
        Bytes point(133);
        size_t length = 0;
        EVP_PKEY_get_octet_string_param(pair, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &length);
        point.resize(length);
        inner = Tlv(0x86, point);
    }
    EVP_PKEY_free(pair);
    return Tlv(0x7F49, inner);
}

// Returns null if a step fails, which Generate reports as 6A80. The exponent is big-endian; the
// set1 call copies it, so e can be freed here.
EVP_PKEY* GenerateRsa(int bits, const Bytes& exponent)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* pair = nullptr;
    BIGNUM* e = BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr);
    if (ctx && e && EVP_PKEY_keygen_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits) > 0 &&
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e) > 0)
        EVP_PKEY_keygen(ctx, &pair);
    BN_free(e);
    EVP_PKEY_CTX_free(ctx);
    return pair;
}

// An EC key from its private value: the public point is computed.
EVP_PKEY* EcFromPrivate(const char* curve, const Bytes& privateValue)
{
    EVP_PKEY* pair = nullptr;
    EVP_PKEY* scratch = EVP_EC_gen(curve);
    if (!scratch)
        return nullptr;
    // The public point d * G, through the OpenSSL EC layer.
    BIGNUM* d = BN_bin2bn(privateValue.data(), static_cast<int>(privateValue.size()), nullptr);
    EC_GROUP* group = EC_GROUP_new_by_curve_name(OBJ_sn2nid(curve));
    EC_POINT* point = group ? EC_POINT_new(group) : nullptr;
    Bytes encoded(133);
    size_t length = 0;
    if (d && point && EC_POINT_mul(group, point, d, nullptr, nullptr, nullptr))
        length = EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, encoded.data(),
                                    encoded.size(), nullptr);
    // A zero length means that the group, the point or the multiplication failed; pair then stays
    // null and YubiImport refuses the key.
    if (length != 0)
    {
        // The builder keeps references to d and encoded until OSSL_PARAM_BLD_to_param copies them,
        // so both must outlive that call.
        OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
        OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, curve, 0);
        OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_PRIV_KEY, d);
        OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, encoded.data(), length);
        OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
        if (ctx && EVP_PKEY_fromdata_init(ctx) > 0)
            EVP_PKEY_fromdata(ctx, &pair, EVP_PKEY_KEYPAIR, params);
        EVP_PKEY_CTX_free(ctx);
        OSSL_PARAM_free(params);
        OSSL_PARAM_BLD_free(build);
    }
    EC_POINT_free(point);
    EC_GROUP_free(group);
    BN_clear_free(d);
    EVP_PKEY_free(scratch);
    return pair;
}

// ---- The PIV application ---------------------------------------------------------

ResponseApdu Select(const State& state, Card& card, const CommandApdu& c)
{
    // Each successful branch below switches state->selected; a refused SELECT leaves the earlier
    // applet selected.
    if (c.p1 != 0x04 || c.p2 != 0x00)
        return kWrongP1P2;
    // GlobalPlatform: a SELECT without data selects the card manager.
    if (c.data.empty() || c.data == kCardManagerAid)
    {
        state->selected = PivState::Applet::CardManager;
        return Bytes(Tlv(0x6F, Tlv(0x84, kCardManagerAid)));
    }
    // SP 800-73-4: the AID may be given truncated to its first five bytes.
    if (c.data.size() >= 5 && c.data.size() <= kPivAid.size() &&
        std::equal(c.data.begin(), c.data.end(), kPivAid.begin()))
    {
        // A prefix of 5 to 9 bytes gets here, for example A0 00 00 03 08 alone; a shorter or a
        // longer name does not.
        state->selected = PivState::Applet::Piv;
        // The application property template: AID, coexistent tag allocation
        // authority.
        Bytes template_ =
            Concat(Tlv(0x4F, FromHex("00 00 10 00 01 00")), Tlv(0x79, Tlv(0x4F, FromHex("A0 00 00 03 08"))));
        if (!state->applicationLabel.empty())
            template_ = Concat(
                template_, Tlv(0x50, Bytes(state->applicationLabel.begin(), state->applicationLabel.end())));
        return Bytes(Tlv(0x61, template_));
    }
    // The management applet exists only for states with deviceInformation set, so the card from
    // YubiKey4 answers 6A82 to the same name.
    if (c.data == kYubiManagementAid && state->deviceInformation)
    {
        state->selected = PivState::Applet::Management;
        return Bytes{'5', '.', '0'};
    }
    (void)card;
    return kNotFound;
}

// The tag of a tag list 5C.
bool ListedTag(const Bytes& data, size_t& pos, uint32_t& tag)
{
    // Moves pos past the list so that the caller can read on or insist on the end. The 1 to 3
    // bytes become one big-endian number: 5C 03 5F C1 05 gives 0x5FC105 and 5C 01 7E gives 0x7E.
    unsigned t = 0;
    Bytes value;
    if (!ReadTlv(data, pos, t, value) || t != 0x5C || value.empty() || value.size() > 3)
        return false;
    tag = 0;
    for (uint8_t b : value)
        tag = tag << 8 | b;
    return true;
}

// Serves two instructions: CA reads the CPLC from the card manager, CB reads an object of the PIV
// application. An object comes back exactly as stored, with its outer tag and length.
ResponseApdu GetData(const State& state, Card& card, const CommandApdu& c)
{
    if (state->selected == PivState::Applet::CardManager && c.ins == 0xCA)
    {
        if (c.p1 == 0x9F && c.p2 == 0x7F)
            return state->cplc;
        return kReferenceNotFound;
    }
    if (state->selected != PivState::Applet::Piv || c.ins != 0xCB)
        return kInsNotSupported;
    if (c.p1 != 0x3F || c.p2 != 0xFF)
        return kWrongP1P2;
    size_t pos = 0;
    uint32_t tag = 0;
    if (!ListedTag(c.data, pos, tag) || pos != c.data.size())
        return kWrongData;
    // Looked up before the PIN test, so a protected object that is absent answers 6A82 even
    // without a verified PIN.
    const auto found = state->objects.find(tag);
    if (found == state->objects.end())
        return kNotFound;
    // The PIN-protected objects: the card holder fingerprints, facial
    // image, printed information and iris images.
    if ((tag == 0x5FC103 || tag == 0x5FC108 || tag == 0x5FC109 || tag == 0x5FC121) &&
        !card.Allowed(piv::kPin))
        return kSecurity;
    return found->second;
}

// Replaces the whole object and needs the administrator flag. The data take one of two shapes: a
// lone 7E object, kept under 0x7E, or a tag list 5C followed by one 53 object.
ResponseApdu PutData(const State& state, Card&, const CommandApdu& c)
{
    if (state->selected != PivState::Applet::Piv)
        return kInsNotSupported;
    if (c.p1 != 0x3F || c.p2 != 0xFF)
        return kWrongP1P2;
    if (!state->administrator)
        return kSecurity;
    size_t pos = 0;
    unsigned t = 0;
    Bytes value;
    if (!c.data.empty() && c.data[0] == 0x7E)
    {
        if (!ReadTlv(c.data, pos, t, value) || pos != c.data.size())
            return kWrongData;
        state->objects[0x7E] = c.data;
        return 0x9000;
    }
    uint32_t tag = 0;
    if (!ListedTag(c.data, pos, tag))
        return kWrongData;
    // start remembers where the 53 begins, because ReadTlv moves pos; the header is stored along
    // with the value, as piv::Content expects.
    const size_t start = pos;
    if (!ReadTlv(c.data, pos, t, value) || t != 0x53 || pos != c.data.size())
        return kWrongData;
    state->objects[tag] = Bytes(c.data.begin() + static_cast<long>(start), c.data.end());
    return 0x9000;
}

// One comparison of an 8-byte PIN block.
ResponseApdu Compare(Pin& pin, const Bytes& block)
{
    // An exhausted PIN is refused before the comparison, so even the right value no longer helps.
    // A block of the wrong length costs no try.
    if (pin.tries <= 0)
        return kBlocked;
    if (block.size() != 8)
        return kWrongData;
    if (block == pin.value)
    {
        pin.tries = pin.maxTries;
        pin.verified = true;
        return 0x9000;
    }
    // From 3 tries, wrong blocks answer 63C2, 63C1 and then 6983. A failure also withdraws an
    // earlier verification.
    --pin.tries;
    pin.verified = false;
    return pin.tries == 0 ? kBlocked : static_cast<uint16_t>(0x63C0 | pin.tries);
}

// Has three uses: P1 FF withdraws the verification, empty data asks for the state without costing
// a try, and otherwise the block is compared. The PUK is refused here; ChangeReference and
// ResetRetry are where it is checked.
ResponseApdu Verify(const State& state, Card& card, const CommandApdu& c)
{
    if (state->selected != PivState::Applet::Piv)
        return kInsNotSupported;
    Pin* pin = card.FindPin(c.p2);
    if ((c.p1 != 0x00 && c.p1 != 0xFF) || pin == nullptr || c.p2 == piv::kPuk)
        return kReferenceNotFound;
    if (c.p1 == 0xFF)
    {
        pin->verified = false;
        return 0x9000;
    }
    if (c.data.empty())
    {
        if (pin->verified)
            return 0x9000;
        return pin->tries == 0 ? kBlocked : static_cast<uint16_t>(0x63C0 | pin->tries);
    }
    return Compare(*pin, c.data);
}

// Takes the old and the new 8-byte block together and serves the PIN as well as the PUK. Compare
// does the counting, so a wrong old value costs a try, and a right one restores the tries and
// marks the reference verified.
ResponseApdu ChangeReference(const State& state, Card& card, const CommandApdu& c)
{
    if (state->selected != PivState::Applet::Piv)
        return kInsNotSupported;
    Pin* pin = card.FindPin(c.p2);
    if (c.p1 != 0x00 || pin == nullptr)
        return kReferenceNotFound;
    if (c.data.size() != 16)
        return kWrongData;
    const Bytes oldBlock(c.data.begin(), c.data.begin() + 8);
    const Bytes newBlock(c.data.begin() + 8, c.data.end());
    const ResponseApdu checked = Compare(*pin, oldBlock);
    if (checked.sw != 0x9000)
        return checked;
    pin->value = newBlock;
    return 0x9000;
}

// Unblocks the PIN with the PUK: a wrong PUK costs one of the PUK's own tries and leaves the PIN
// alone. On success the PIN gets the new block and its full tries, but its verified flag is not
// touched.
ResponseApdu ResetRetry(const State& state, Card& card, const CommandApdu& c)
{
    if (state->selected != PivState::Applet::Piv)
        return kInsNotSupported;
    Pin* pin = card.FindPin(c.p2);
    Pin* puk = card.FindPin(piv::kPuk);
    if (c.p1 != 0x00 || pin == nullptr || c.p2 != piv::kPin || puk == nullptr)
        return kReferenceNotFound;
    if (c.data.size() != 16)
        return kWrongData;
    const ResponseApdu checked = Compare(*puk, Bytes(c.data.begin(), c.data.begin() + 8));
    if (checked.sw != 0x9000)
        return checked;
    pin->value.assign(c.data.begin() + 8, c.data.end());
    pin->tries = pin->maxTries;
    return 0x9000;
}

// The card management key (SP 800-73-4 Part 2, Appendix A): the
// client's challenge-response (81 asks a challenge, 82 answers it
// encrypted) and mutual authentication (80 asks a witness the card gives
// encrypted; 80 with the decrypted witness and 81 with a challenge, which
// the card answers encrypted in 82).
ResponseApdu ManagementAuthenticate(const State& state, uint8_t algorithm, const Bytes& inner)
{
    if (algorithm != kAlg3Des && algorithm != 0x00)
        return kWrongP1P2;
    std::map<unsigned, Bytes> parts;
    size_t pos = 0;
    while (pos < inner.size())
    {
        unsigned tag = 0;
        Bytes value;
        if (!ReadTlv(inner, pos, tag, value))
            return kWrongData;
        parts[tag] = value;
    }
    // Presence is settled with count, because operator[] would insert a missing tag and change
    // parts.size() for the tests below.
    const bool witness = parts.count(0x80) != 0;
    const bool challenge = parts.count(0x81) != 0;
    const bool response = parts.count(0x82) != 0;
    if (witness && parts[0x80].empty() && parts.size() == 1)
    {
        // challenge holds the clear witness; it is sent encrypted, so returning it in the clear
        // takes the key. Asking anew drops the administrator state and replaces any earlier
        // challenge.
        state->challenge.assign(8, 0);
        RAND_bytes(state->challenge.data(), 8);
        state->administrator = false;
        state->mutual = true;
        return Bytes(Tlv(0x7C, Tlv(0x80, Des3Ecb(state->managementKey, state->challenge))));
    }
    // The host returns the decrypted witness and adds its own 8-byte challenge, whose encryption
    // proves in turn that the card knows the key.
    if (witness && challenge && state->mutual && state->challenge.size() == 8)
    {
        const bool match = parts[0x80] == state->challenge && parts[0x81].size() == 8;
        state->challenge.clear();
        state->mutual = false;
        if (!match)
            return kSecurity;
        state->administrator = true;
        return Bytes(Tlv(0x7C, Tlv(0x82, Des3Ecb(state->managementKey, parts[0x81]))));
    }
    if (challenge && parts[0x81].empty() && parts.size() == 1)
    {
        state->challenge.assign(8, 0);
        RAND_bytes(state->challenge.data(), 8);
        state->administrator = false;
        state->mutual = false;
        return Bytes(Tlv(0x7C, Tlv(0x81, state->challenge)));
    }
    // mutual must be false here: after a witness request the card has itself sent the encrypted
    // challenge, which is just the value expected below, so echoing it would otherwise pass.
    if (response && parts.size() == 1 && parts[0x82].size() == 8 && !state->mutual &&
        state->challenge.size() == 8)
    {
        const Bytes expected = Des3Ecb(state->managementKey, state->challenge);
        state->challenge.clear();
        if (parts[0x82] != expected)
            return kSecurity;
        state->administrator = true;
        return 0x9000;
    }
    // Other combinations abandon the exchange, and the host must ask for a new challenge or
    // witness.
    state->challenge.clear();
    state->mutual = false;
    return kWrongData;
}

ResponseApdu GeneralAuthenticate(const State& state, Card& card, const CommandApdu& c)
{
    if (state->selected != PivState::Applet::Piv)
        return kInsNotSupported;
    size_t pos = 0;
    unsigned tag = 0;
    Bytes inner;
    if (!ReadTlv(c.data, pos, tag, inner) || tag != 0x7C || pos != c.data.size())
        return kWrongData;
    if (c.p2 == piv::kManagementKey)
        return ManagementAuthenticate(state, c.p1, inner);
    if (!IsKeySlot(c.p2))
        return kReferenceNotFound;
    Key* key = card.FindKey(c.p2);
    if (key == nullptr)
        return kReferenceNotFound;
    if (!AlgorithmFits(*key, c.p1))
        return kWrongP1P2;
    if (!card.Allowed(key->pin))
        return kSecurity;
    // { 82 00 (response asked), 81 challenge | 85 exponentiation }
    bool responseAsked = false;
    Bytes challenge;
    Bytes exponentiation;
    size_t at = 0;
    while (at < inner.size())
    {
        unsigned t = 0;
        Bytes v;
        if (!ReadTlv(inner, at, t, v))
            return kWrongData;
        if (t == 0x82 && v.empty())
            responseAsked = true;
        else if (t == 0x81)
            challenge = v;
        else if (t == 0x85)
            exponentiation = v;
        else
            return kWrongData;
    }
    // Comparing the two empty() results rejects neither as well as both: exactly one of 81 and 85
    // must carry data, and an empty 82 must be there too.
    if (!responseAsked || challenge.empty() == exponentiation.empty())
        return kWrongData;
    Bytes result;
    // 81 asks for a private-key operation on the given bytes, 85 for a key agreement, which is
    // refused for an RSA key.
    if (!challenge.empty())
    {
        if (key->IsRsa())
        {
            if (!key->Sign(Mechanism::RsaRaw, "", challenge, result))
                return kWrongData;
        }
        else
        {
            Bytes plain;
            // The input may be no longer than the key size, 32 bytes for P-256. plain comes back
            // as r and s of equal length, joined.
            if (challenge.size() > key->Size() || !key->Sign(Mechanism::Ecdsa, "", challenge, plain))
                return kWrongData;
            ECDSA_SIG* sig = ECDSA_SIG_new();
            const size_t n = plain.size() / 2;
            // set0 hands both numbers to sig, so ECDSA_SIG_free releases them. The answer carries
            // the signature in DER: for P-256 the 64 bytes of plain are split into 32 and 32 and
            // encoded as a SEQUENCE of two INTEGERs.
            ECDSA_SIG_set0(sig, BN_bin2bn(plain.data(), static_cast<int>(n), nullptr),
                           BN_bin2bn(plain.data() + n, static_cast<int>(n), nullptr));
            unsigned char* der = nullptr;
            const int length = i2d_ECDSA_SIG(sig, &der);
            result.assign(der, der + length);
            OPENSSL_free(der);
            ECDSA_SIG_free(sig);
        }
    }
    else if (key->IsRsa() || !key->Agree(exponentiation, result))
        return kWrongData;
    return Bytes(Tlv(0x7C, Tlv(0x82, result)));
}

// Makes a key pair in the slot and answers its public half as 7F49. The data are one AC template
// in which 80 names the algorithm and 81 may give an RSA exponent; the elliptic curves ignore the
// exponent.
ResponseApdu Generate(const State& state, Card& card, const CommandApdu& c)
{
    if (state->selected != PivState::Applet::Piv)
        return kInsNotSupported;
    if (c.p1 != 0x00 || !IsKeySlot(c.p2))
        return kWrongP1P2;
    if (!state->administrator)
        return kSecurity;
    size_t pos = 0;
    unsigned tag = 0;
    Bytes control;
    if (!ReadTlv(c.data, pos, tag, control) || tag != 0xAC || pos != c.data.size())
        return kWrongData;
    // Zero matches no case of the switch, so a template without 80 ends in 6A80. The exponent
    // defaults to 65537.
    uint8_t algorithm = 0;
    Bytes exponent = FromHex("01 00 01");
    size_t at = 0;
    while (at < control.size())
    {
        unsigned t = 0;
        Bytes v;
        if (!ReadTlv(control, at, t, v))
            return kWrongData;
        if (t == 0x80 && v.size() == 1)
            algorithm = v[0];
        else if (t == 0x81 && !v.empty())
            exponent = v;
        else
            return kWrongData;
    }
    EVP_PKEY* pair = nullptr;
    switch (algorithm)
    {
    case kAlgRsa1024:
        pair = GenerateRsa(1024, exponent);
        break;
    case kAlgRsa2048:
        pair = GenerateRsa(2048, exponent);
        break;
    case kAlgP256:
        pair = EVP_EC_gen("prime256v1");
        break;
    case kAlgP384:
        pair = EVP_EC_gen("secp384r1");
        break;
    default:
        return kWrongData;
    }
    if (pair == nullptr)
        return kWrongData;
    // SlotPin settles here whether later use needs the PIN, since GeneralAuthenticate tests the
    // pin stored with the key.
    Key& key = card.StoreKey(
        std::make_unique<Key>(c.p2, pair, kUsageSign | kUsageDecipher | kUsageAgree, SlotPin(c.p2)));
    return PublicTemplate(key);
}

// ---- Vendor commands ---------------------------------------------------------------

// YubiKey SET MANAGEMENT KEY (P1 P2 FF FF, or FF FE with touch): 03 9B 18
// and the key.
ResponseApdu SetManagementKey(const State& state, const CommandApdu& c)
{
    if (state->selected != PivState::Applet::Piv)
        return kInsNotSupported;
    if (c.p1 != 0xFF || (c.p2 != 0xFF && c.p2 != 0xFE))
        return kWrongP1P2;
    if (!state->administrator)
        return kSecurity;
    // 27 bytes are three header bytes and the 24-byte key. P2 FE and FF are treated alike, and the
    // administrator state stays valid after the change.
    if (c.data.size() != 27 || c.data[0] != kAlg3Des || c.data[1] != piv::kManagementKey || c.data[2] != 24)
        return kWrongData;
    state->managementKey.assign(c.data.begin() + 3, c.data.end());
    return 0x9000;
}

// The state of a fresh application: objects gone, PIN, PUK and management
// key at their factory values.
void FactoryState(const State& state, Card& card)
{
    state->objects.clear();
    state->managementKey = piv::DefaultManagementKey();
    state->administrator = false;
    ++state->resets;
    // The old Pin is replaced as a whole, so its counter and verified flag go with its value. The
    // new value must be the padded 8-byte block, since Compare matches whole blocks.
    if (Pin* pin = card.FindPin(piv::kPin))
    {
        *pin = Pin{};
        pin->reference = piv::kPin;
        pin->padLength = 8;
        pin->value = pin->Pad("123456");
    }
    if (Pin* puk = card.FindPin(piv::kPuk))
    {
        *puk = Pin{};
        puk->reference = piv::kPuk;
        puk->padLength = 8;
        puk->value = puk->Pad("12345678");
    }
}

// Allowed only when both counters are used up, so a host first has to spend the tries of the PIN
// and of the PUK; one try left on either answers 6985.
ResponseApdu YubiReset(const State& state, Card& card, const CommandApdu&)
{
    if (state->selected != PivState::Applet::Piv)
        return kInsNotSupported;
    const Pin* pin = card.FindPin(piv::kPin);
    const Pin* puk = card.FindPin(piv::kPuk);
    if (pin == nullptr || puk == nullptr || pin->tries > 0 || puk->tries > 0)
        return kConditions;
    FactoryState(state, card);
    return 0x9000;
}

// Stores a key supplied by the host. P1 names the algorithm; the data are TLVs, 01 to 05 for the
// RSA parts and 06 for the elliptic private value. Other tags are collected but not read.
ResponseApdu YubiImport(const State& state, Card& card, const CommandApdu& c)
{
    if (state->selected != PivState::Applet::Piv)
        return kInsNotSupported;
    if (!IsKeySlot(c.p2))
        return kWrongP1P2;
    if (!state->administrator)
        return kSecurity;
    std::map<unsigned, Bytes> parts;
    size_t pos = 0;
    while (pos < c.data.size())
    {
        unsigned t = 0;
        Bytes v;
        if (!ReadTlv(c.data, pos, t, v))
            return kWrongData;
        parts[t] = v;
    }
    EVP_PKEY* pair = nullptr;
    if (c.p1 == kAlgRsa1024 || c.p1 == kAlgRsa2048)
    {
        // All five RSA parts must be present, although the key is rebuilt from the first two. An
        // absent tag reads as an empty value through operator[] and is refused.
        for (unsigned t = 1; t <= 5; ++t)
            if (parts[t].empty())
                return kWrongData;
        pair = RsaFromPrimes(parts[1], parts[2]);
        // The primes decide the real size, which must equal what P1 claims; a pair that does not
        // match is freed here because no Key is made from it.
        if (pair && static_cast<size_t>(EVP_PKEY_get_bits(pair)) != (c.p1 == kAlgRsa1024 ? 1024u : 2048u))
        {
            EVP_PKEY_free(pair);
            pair = nullptr;
        }
    }
    else if (c.p1 == kAlgP256 || c.p1 == kAlgP384)
    {
        const size_t size = c.p1 == kAlgP256 ? 32 : 48;
        if (parts[6].size() != size)
            return kWrongData;
        pair = EcFromPrivate(c.p1 == kAlgP256 ? "prime256v1" : "secp384r1", parts[6]);
    }
    else
        return kWrongP1P2;
    if (pair == nullptr)
        return kWrongData;
    card.StoreKey(
        std::make_unique<Key>(c.p2, pair, kUsageSign | kUsageDecipher | kUsageAgree, SlotPin(c.p2)));
    return 0x9000;
}

// The management application's device information: a length byte and
// TLVs (01 capabilities, 02 serial, 04 form factor, 05 firmware).
ResponseApdu DeviceInformation(const State& state, Card&, const CommandApdu&)
{
    if (state->selected != PivState::Applet::Management)
        return kInsNotSupported;
    const Bytes serial{static_cast<uint8_t>(state->serial >> 24), static_cast<uint8_t>(state->serial >> 16),
                       static_cast<uint8_t>(state->serial >> 8), static_cast<uint8_t>(state->serial)};
    Bytes body = Concat(Tlv(0x01, FromHex("02 3F")), Tlv(0x02, serial));
    body = Concat(body, Tlv(0x04, Bytes{state->formFactor}));
    body = Concat(body, Tlv(0x05, Bytes(state->version, state->version + 3)));
    // The length byte covers the TLVs after it: 4 + 6 + 3 + 5 bytes make 18, so the answer starts
    // with 0x12.
    Bytes out{static_cast<uint8_t>(body.size())};
    return Concat(out, body);
}

// Builds what the PIV cards here share; the vendor functions then add their handlers to the
// returned Personality. state goes into each handler as a shared pointer, so the handlers and the
// caller see the same data.
Personality PivBase(const std::string& name, const Bytes& atr, const State& state)
{
    Personality p;
    p.name = name;
    p.atr = atr;
    p.protocol = 1;
    p.cla = 0x00;
    p.chaining = true;
    p.extendedLength = false;
    // A SELECT without Le gets the application property template with 9000
    // (yubico-piv-tool sends it so and takes only 9000 for success).
    p.dataWithoutLe = true;
    // Turns a plain function into a handler by fixing its state argument. state and f are captured
    // by value, so the handler refers to nothing local to this call.
    auto bind = [state](ResponseApdu (*f)(const State&, Card&, const CommandApdu&))
    { return [state, f](Card& card, const CommandApdu& c) { return f(state, card, c); }; };
    p.handlers = {
        {0xA4, bind(Select)},     {0xCA, bind(GetData)},
        {0xCB, bind(GetData)},    {0xDB, bind(PutData)},
        {0x20, bind(Verify)},     {0x24, bind(ChangeReference)},
        {0x2C, bind(ResetRetry)}, {0x87, bind(GeneralAuthenticate)},
        {0x47, bind(Generate)},
    };
    p.sw.wrongData = kWrongData;
    return p;
}

// A CPLC data object (9F 7F 2A and 42 bytes: fabricator, IC type, OS data,
// IC serial at offsets 15-18, batch at 19-20 ...).
Bytes MakeCplc(uint8_t seed)
{
    Bytes body(42);
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<uint8_t>(seed + 3 * i);
    return Concat(FromHex("9F 7F 2A"), body);
}

// Puts a YubiKey's state and commands on top of PivBase. version is copied, as the callers pass a
// local array; management decides whether Select offers the management applet.
PivPersonality YubiKey(const std::string& name, const Bytes& atr, const uint8_t version[3], uint32_t serial,
                       bool management, uint8_t formFactor)
{
    auto state = std::make_shared<PivState>();
    std::copy(version, version + 3, state->version);
    state->serial = serial;
    state->deviceInformation = management;
    state->formFactor = formFactor;
    state->managementKey = piv::DefaultManagementKey();
    state->cplc = MakeCplc(0x40);
    Personality p = PivBase(name, atr, state);
    p.handlers[0xFD] = [state](Card&, const CommandApdu&) -> ResponseApdu
    {
        if (state->selected != PivState::Applet::Piv)
            return kInsNotSupported;
        return Bytes(state->version, state->version + 3);
    };
    p.handlers[0xF8] = [state](Card&, const CommandApdu&) -> ResponseApdu
    {
        if (state->selected != PivState::Applet::Piv)
            return kInsNotSupported;
        const uint32_t s = state->serial;
        return Bytes{static_cast<uint8_t>(s >> 24), static_cast<uint8_t>(s >> 16),
                     static_cast<uint8_t>(s >> 8), static_cast<uint8_t>(s)};
    };
    p.handlers[0xFF] = [state](Card&, const CommandApdu& c) { return SetManagementKey(state, c); };
    p.handlers[0xFB] = [state](Card& card, const CommandApdu& c) { return YubiReset(state, card, c); };
    p.handlers[0xFE] = [state](Card& card, const CommandApdu& c) { return YubiImport(state, card, c); };
    p.handlers[0x1D] = [state](Card& card, const CommandApdu& c)
    { return DeviceInformation(state, card, c); };
    return {p, state};
}

} // namespace

Bytes piv::DefaultManagementKey()
{
    return FromHex("010203040506070801020304050607080102030405060708");
}

PivPersonality PivCard()
{
    auto state = std::make_shared<PivState>();
    state->managementKey = piv::DefaultManagementKey();
    state->cplc = MakeCplc(0x10);
    return {PivBase("PIV", FromHex("3B 88 80 01 76 61 75 6C 74 69 74 32 5C"), state), state};
}

PivPersonality YubiKey5(uint8_t minor, uint8_t patch, bool fips, uint32_t serial)
{
    const uint8_t version[3] = {5, minor, patch};
    return YubiKey("YubiKey 5",
                   FromHex("3B FD 13 00 00 81 31 FE 15 80 73 C0 21 C0 57 59 75 62 69 4B 65 79 40"), version,
                   serial, true, static_cast<uint8_t>(fips ? 0x81 : 0x01));
}

PivPersonality YubiKey4()
{
    const uint8_t version[3] = {4, 3, 5};
    return YubiKey("YubiKey 4", FromHex("3B F8 13 00 00 81 31 FE 15 59 75 62 69 6B 65 79 34 D4"), version,
                   4000123, false, 0x01);
}

// The vendor commands differ from the YubiKey's: CF sets the management key, and FC resets the
// application at once, without the exhausted tries that YubiReset asks for.
PivPersonality FeitianCard(uint8_t major, uint8_t minor)
{
    auto state = std::make_shared<PivState>();
    state->managementKey = piv::DefaultManagementKey();
    // The CPLC ends with the token's printable serial.
    state->cplc = Concat(MakeCplc(0x20), Bytes{});
    const char printable[] = "FT2401234567";
    // Twelve characters replace the end of the 45-byte object; the array's closing zero is left
    // out.
    std::copy(printable, printable + 12, state->cplc.end() - 12);
    state->vendorVersion = FromHex("DF FF 0A 00 00 00 00 00");
    state->vendorVersion.push_back(major);
    state->vendorVersion.push_back(minor);
    // The 0A in the header counts ten bytes: five zeros, major, minor and these three.
    state->vendorVersion.insert(state->vendorVersion.end(), {0x24, 0x01, 0x15});
    state->vendorSerial = Bytes{'F', 'T', 'S', 'N', '0', '0', '4', '2'};
    Personality p =
        PivBase("Feitian", FromHex("3B F9 13 00 00 81 31 FE 45 4A 43 4F 50 32 34 32 52 33 A2"), state);
    // Vendor GET DATA: DF FF 02 80 01 asks for the version block.
    p.handlers[0xE2] = [state](Card&, const CommandApdu& c) -> ResponseApdu
    {
        if (c.cla != 0x80 || c.p1 != 0x80 || c.data != FromHex("DF FF 02 80 01"))
            return kWrongData;
        return state->vendorVersion;
    };
    p.handlers[0xE3] = [state](Card&, const CommandApdu& c) -> ResponseApdu
    {
        if (c.cla != 0x80 || c.p1 != 0x03 || state->selected != PivState::Applet::CardManager)
            return kConditions;
        return state->vendorSerial;
    };
    p.handlers[0xCF] = [state](Card&, const CommandApdu& c) { return SetManagementKey(state, c); };
    p.handlers[0xFC] = [state](Card& card, const CommandApdu&) -> ResponseApdu
    {
        if (state->selected != PivState::Applet::Piv)
            return kInsNotSupported;
        FactoryState(state, card);
        return 0x9000;
    };
    p.otherCla = 0x80;
    return {p, state};
}

// ---- Data objects ------------------------------------------------------------------

Bytes piv::DecimalCardNumber(const std::string& digits)
{
    Bytes number(16, 0xFF);
    // The first byte holds the digit count in BCD, 12 digits giving 0x12. The other 15 bytes have
    // room for 30 digits, so callers must pass no more than that, and only 0-9.
    number[0] = static_cast<uint8_t>((digits.size() / 10) << 4 | digits.size() % 10);
    for (size_t i = 0; i < digits.size(); ++i)
    {
        const uint8_t d = static_cast<uint8_t>(digits[i] - '0');
        uint8_t& byte = number[1 + i / 2];
        // An even index writes the high nibble and fills the low one with F; the next digit
        // replaces that F. So "123" becomes 03 12 3F, followed by FF to the end.
        byte = i % 2 == 0 ? static_cast<uint8_t>(d << 4 | 0x0F) : static_cast<uint8_t>((byte & 0xF0) | d);
    }
    return number;
}

// The first element joins a 5-byte prefix and the card number, 16 bytes when it comes from
// DecimalCardNumber; the rest is fixed. The result is the content without its 53, which piv::Store
// adds.
Bytes piv::CapabilityContainer(const Bytes& cardNumber)
{
    Bytes content = Tlv(0xF0, Concat(FromHex("A0 00 00 01 16"), cardNumber));
    content = Concat(content, FromHex("F1 01 21 F2 01 21 F3 00 F4 01 00 F5 01 10 F6 00 F7 00"));
    return Concat(content, FromHex("FA 00 FB 00 FC 00 FD 00 FE 00"));
}

Bytes piv::CardHolderId(const Bytes& guid, const std::string& expiry)
{
    // FASC-N of the SP 800-73 test cards: agency 9999, system 9999, credential
    // 999999 in the 5-bit BCD of the standard.
    const Bytes fascn = FromHex("D4 E7 39 DA 73 9C ED 39 CE 73 9D 83 68 58 21 08 42 10 84 21 C8 42 10 C3 EB");
    Bytes content = Concat(Tlv(0x30, fascn), Tlv(0x34, guid));
    content = Concat(content, Tlv(0x35, Bytes(expiry.begin(), expiry.end())));
    return Concat(Concat(content, Tlv(0x3E, Bytes{})), Tlv(0xFE, Bytes{}));
}

Bytes piv::PrintedInformation(const std::string& name)
{
    auto text = [](const std::string& t) { return Bytes(t.begin(), t.end()); };
    Bytes content = Concat(Tlv(0x01, text(name)), Tlv(0x02, text("Employee")));
    content = Concat(content, Tlv(0x04, text("2030DEC31")));
    content = Concat(content, Tlv(0x05, text("0000123456")));
    content = Concat(content, Tlv(0x06, text("NIST-SIM")));
    return Concat(content, Tlv(0xFE, Bytes{}));
}

namespace
{

// CMS signed data of OpenSSL's over the content, without certificates.
Bytes SignedContent(const Bytes& content)
{
    // Key and certificate are made anew for each call, so two calls over the same content give
    // different bytes. The certificate is needed to name the signer, though CMS_NOCERTS keeps it
    // out of the result.
    EVP_PKEY* key = EVP_EC_gen("prime256v1");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("PIV content signer"), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, EVP_sha256());
    BIO* in = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
    // CMS_BINARY keeps the content byte for byte; without it OpenSSL would treat it as text and
    // convert line ends.
    CMS_ContentInfo* cms = CMS_sign(cert, key, nullptr, in, CMS_BINARY | CMS_NOCERTS | CMS_NOSMIMECAP);
    unsigned char* der = nullptr;
    const int length = cms ? i2d_CMS_ContentInfo(cms, &der) : 0;
    Bytes out(der, der + (length > 0 ? length : 0));
    OPENSSL_free(der);
    CMS_ContentInfo_free(cms);
    BIO_free(in);
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
}

Bytes Sha256(const Bytes& data)
{
    Bytes digest(32);
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return digest;
}

} // namespace

Bytes piv::SecurityObject(const Bytes& chuidContent, size_t pad)
{
    // The mapping of data groups to containers: DG1 is the CHUID (container
    // 0x3000).
    const Bytes mapping = FromHex("01 30 00");
    Bytes signedObject;
    if (pad != 0)
    {
        // A nonzero pad gives a filler of exactly pad bytes in place of signed data. For 300, the
        // 296 filler bytes and a 4-byte header fit exactly; for 100 the header takes 2 bytes and
        // the resize adds the last 2.
        Bytes filler(pad > 4 ? pad - 4 : 0, 0x5A);
        signedObject = Tlv(0x30, filler);
        signedObject.resize(pad, 0x11);
    }
    else
    {
        // LDSSecurityObject: version 0, SHA-256, one data-group hash.
        const Bytes algorithm = Tlv(0x30, Tlv(0x06, FromHex("60 86 48 01 65 03 04 02 01")));
        // The number 01 matches the first byte of mapping. The hash covers chuidContent exactly as
        // passed, so it must be the same content that is stored.
        const Bytes hash = Tlv(0x30, Concat(Tlv(0x02, Bytes{0x01}), Tlv(0x04, Sha256(chuidContent))));
        const Bytes lds = Tlv(0x30, Concat(Concat(Tlv(0x02, Bytes{0x00}), algorithm), Tlv(0x30, hash)));
        signedObject = SignedContent(lds);
    }
    return Concat(Concat(Tlv(0xBA, mapping), Tlv(0xBB, signedObject)), Tlv(0xFE, Bytes{}));
}

Bytes piv::CertificateObject(const Bytes& certificate, bool compressed)
{
    Bytes stored = certificate;
    if (compressed)
    {
        z_stream stream = {};
        // Window bits 31: the gzip wrapper (RFC 1952).
        deflateInit2(&stream, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
        // deflate is called once with Z_FINISH, so the buffer must hold the whole result from the
        // start; total_out then gives the real length.
        stored.assign(deflateBound(&stream, certificate.size()) + 32, 0);
        stream.next_in = const_cast<Bytef*>(certificate.data());
        stream.avail_in = static_cast<uInt>(certificate.size());
        stream.next_out = stored.data();
        stream.avail_out = static_cast<uInt>(stored.size());
        deflate(&stream, Z_FINISH);
        stored.resize(stream.total_out);
        deflateEnd(&stream);
    }
    return Concat(Concat(Tlv(0x70, stored), Tlv(0x71, Bytes{static_cast<uint8_t>(compressed ? 1 : 0)})),
                  Tlv(0xFE, Bytes{}));
}

// Wraps the content in 53, the form in which GetData hands it out, and replaces an earlier object
// of that tag.
void piv::Store(PivState& state, uint32_t tag, const Bytes& content)
{
    state.objects[tag] = Tlv(0x53, content);
}

// The reverse of Store. An absent object, or one whose outer tag is not 53, such as the 7E object
// of PutData, gives empty content.
Bytes piv::Content(const PivState& state, uint32_t tag)
{
    const auto found = state.objects.find(tag);
    if (found == state.objects.end())
        return {};
    size_t pos = 0;
    unsigned t = 0;
    Bytes value;
    if (!ReadTlv(found->second, pos, t, value) || t != 0x53)
        return {};
    return value;
}

// Undoes CertificateObject. The order of 70 and 71 does not matter, since the loop collects both
// before deciding whether to inflate.
Bytes piv::StoredCertificate(const PivState& state, uint32_t tag)
{
    const Bytes content = Content(state, tag);
    Bytes certificate;
    bool compressed = false;
    size_t pos = 0;
    unsigned t = 0;
    Bytes value;
    while (ReadTlv(content, pos, t, value))
    {
        if (t == 0x70)
            certificate = value;
        else if (t == 0x71 && value.size() == 1)
            compressed = value[0] == 0x01;
    }
    if (!compressed || certificate.empty())
        return certificate;
    z_stream stream = {};
    inflateInit2(&stream, 31);
    // A certificate may inflate to 65536 bytes at most; data that are larger, cut short or damaged
    // do not reach Z_STREAM_END and give an empty result.
    Bytes inflated(65536);
    stream.next_in = certificate.data();
    stream.avail_in = static_cast<uInt>(certificate.size());
    stream.next_out = inflated.data();
    stream.avail_out = static_cast<uInt>(inflated.size());
    const int rc = inflate(&stream, Z_FINISH);
    inflated.resize(rc == Z_STREAM_END ? stream.total_out : 0);
    inflateEnd(&stream);
    return inflated;
}

// Takes over cert and frees it, so the caller must not use it afterwards. Null gives empty bytes.
Bytes piv::TakeCertificateDer(X509* cert)
{
    if (cert == nullptr)
        return {};
    unsigned char* der = nullptr;
    const int length = i2d_X509(cert, &der);
    Bytes out(der, der + (length > 0 ? length : 0));
    OPENSSL_free(der);
    X509_free(cert);
    return out;
}

// Signs the subject's public key with a P-256 issuer key that is made for this call and then
// discarded. subject stays the caller's to free; a null one, or a failed signature, gives empty
// bytes.
Bytes piv::IssuedCertificate(EVP_PKEY* subject, const std::string& commonName, long serial)
{
    if (subject == nullptr)
        return {};
    EVP_PKEY* issuer = EVP_EC_gen("prime256v1");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
    X509_NAME_add_entry_by_txt(X509_get_issuer_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Test CA"), -1, -1, 0);
    const bool issued = X509_set_pubkey(cert, subject) == 1 && X509_sign(cert, issuer, EVP_sha256()) > 0;
    EVP_PKEY_free(issuer);
    if (!issued)
    {
        X509_free(cert);
        return {};
    }
    return TakeCertificateDer(cert);
}

Bytes piv::SelfSignedCertificate(EVP_PKEY* pair, const std::string& commonName, size_t filler)
{
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
    for (size_t left = filler; left > 0;)
    {
        // The filler is spread over several OU entries because OpenSSL limits one to 64
        // characters: 150 gives 60, 60 and 30.
        const size_t n = std::min<size_t>(left, 60);
        const std::string unit(n, 'x');
        X509_NAME_add_entry_by_txt(name, "OU", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(unit.c_str()), -1, -1, 0);
        left -= n;
    }
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, pair);
    X509_sign(cert, pair, EVP_sha256());
    return TakeCertificateDer(cert);
}

// The handlers find the PINs through the card, so without these two Verify and ResetRetry would
// answer 6A88. The values match those of FactoryState. The handlers keep sharing the personality's
// state, so two cards from one personality see the same objects.
std::unique_ptr<Card> MakePivCard(const PivPersonality& personality)
{
    auto card = std::make_unique<Card>(personality.personality);
    card->AddPin(piv::kPin, "123456", 3, 8, 0xFF);
    card->AddPin(piv::kPuk, "12345678", 3, 8, 0xFF);
    return card;
}

} // namespace cardsim
