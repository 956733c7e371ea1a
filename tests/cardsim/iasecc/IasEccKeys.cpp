// The key SDOs of the simulated IAS ECC card (see IasEccCard.h): their
// information and data parts written with PUT DATA, keys generated with
// GENERATE ASYMMETRIC KEY PAIR or imported from their components (OpenSSL
// builds the key pair), public keys read with GET DATA, and the Oberthur
// 2.0 card's file resizing.
#include "cardsim/Card.h"
#include "cardsim/iasecc/IasEccCard.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>

namespace cardsim
{
namespace iasecc_keys
{

using StatePtr = std::shared_ptr<iasecc::State>;

// The answer when an update is refused, either by the file's own access rule or because the file
// is listed in secureUpdates and the command did not come under secure messaging.
constexpr uint16_t kNotSatisfied = 0x6982;
constexpr uint16_t kWrongData = 0x6A80;
constexpr uint16_t kNoReference = 0x6A88;

// The elements of a list, in order (tags of one or two bytes).
std::vector<std::pair<unsigned, Bytes>> List(const Bytes& data, bool* good)
{
    std::vector<std::pair<unsigned, Bytes>> out;
    size_t at = 0;
    unsigned tag = 0;
    Bytes value;
    *good = true;
    // Empty data gives an empty list with good still true. An element that cannot be read ends the
    // loop with good false, but the elements before it are still returned, so a caller that needs
    // the whole list must check good.
    while (at < data.size())
    {
        if (!ReadTlv(data, at, tag, value))
        {
            *good = false;
            break;
        }
        out.emplace_back(tag, value);
    }
    return out;
}

// 70 { BF sdo kr { body } }: sdo, kr and body; false for another form.
bool SplitSdo(const Bytes& data, uint8_t& sdo, uint8_t& kr, Bytes& body)
{
    size_t at = 0;
    unsigned tag = 0;
    Bytes outer;
    // The outer 70 must fill the data exactly. Four bytes are the least that can follow, BF, sdo,
    // kr and a length, so an SDO with an empty body passes: 70 04 BF 90 81 00 gives sdo 90, kr 81
    // and no body, which KeyPutData takes as a deletion.
    if (!ReadTlv(data, at, tag, outer) || tag != 0x70 || at != data.size() || outer.size() < 4 ||
        outer[0] != 0xBF)
        return false;
    sdo = outer[1];
    kr = outer[2];
    // The three-byte tag, then a length.
    Bytes rest(outer.begin() + 2, outer.end());
    // The bytes from kr on are read as an element of their own. Overwriting kr with a plain
    // one-byte tag keeps a kr such as 9F or 1F from being read as the start of a two-byte tag.
    rest[0] = 0x01;
    size_t pos = 0;
    if (!ReadTlv(rest, pos, tag, body) || pos != rest.size())
        return false;
    return true;
}

Bytes BigBytes(const BIGNUM* n, size_t size = 0)
{
    // Without a size the number takes its shortest form, so 65537 becomes 01 00 01; a larger size
    // pads it with zeros on the left.
    const size_t length = size != 0 ? size : static_cast<size_t>(BN_num_bytes(n));
    Bytes out(length);
    BN_bn2binpad(n, out.data(), static_cast<int>(length));
    return out;
}

BIGNUM* Big(const Bytes& bytes)
{
    // Reads the bytes as an unsigned big-endian number. The caller owns the result and has to free
    // it.
    return BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr);
}

// The curve of a DER OID value (without tag), as OpenSSL names it.
std::string CurveName(const Bytes& oid)
{
    const Bytes der = Tlv(0x06, oid);
    // d2i moves the pointer it is given, so it gets a copy, and der must stay alive until the
    // object has been parsed.
    const unsigned char* p = der.data();
    ASN1_OBJECT* object = d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(der.size()));
    const int nid = object != nullptr ? OBJ_obj2nid(object) : NID_undef;
    ASN1_OBJECT_free(object);
    // An OID that does not parse or that OpenSSL does not know ends up as an empty name, which
    // callers take as "no curve". The value 2A 86 48 CE 3D 03 01 07, for example, gives
    // prime256v1.
    const char* name = nid != NID_undef ? OBJ_nid2sn(nid) : nullptr;
    return name != nullptr ? name : "";
}

Bytes CurveOid(const std::string& name)
{
    // The reverse of CurveName. The object looked up for a built-in curve belongs to OpenSSL's
    // table and is not freed here, unlike the DER buffer, which i2d allocates because der starts
    // as null.
    const int nid = OBJ_sn2nid(name.c_str());
    ASN1_OBJECT* object = OBJ_nid2obj(nid);
    if (object == nullptr)
        return {};
    unsigned char* der = nullptr;
    const int length = i2d_ASN1_OBJECT(object, &der);
    Bytes out;
    // Drops the tag 06 and the single length byte, which is enough for an OID shorter than 128
    // bytes. A result with nothing after those two bytes stays empty.
    if (length > 2)
        out.assign(der + 2, der + length);
    OPENSSL_free(der);
    return out;
}

// Builds a key pair of the named type from the collected parameters. The caller keeps ownership of
// the builder and owns the returned pair, which is null when OpenSSL refuses the parameters.
EVP_PKEY* FromParams(const char* type, OSSL_PARAM_BLD* build)
{
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
    EVP_PKEY* pair = nullptr;
    if (ctx == nullptr || EVP_PKEY_fromdata_init(ctx) != 1 ||
        EVP_PKEY_fromdata(ctx, &pair, EVP_PKEY_KEYPAIR, params) != 1)
        pair = nullptr;
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    return pair;
}

// The RSA key of the five parts (92 p, 93 q, 94 q^-1 mod p, 95 dp, 96 dq),
// modulus 81 and exponent 82; null when they do not make one (the modulus
// is not p q).
EVP_PKEY* RsaFromParts(const std::map<uint8_t, Bytes>& parts)
{
    // Null here means only that the import is not complete yet; StoreImported decides whether that
    // is an error.
    for (uint8_t tag : {0x81, 0x82, 0x92, 0x93, 0x94, 0x95, 0x96})
        if (parts.count(tag) == 0)
            return nullptr;
    // The key is rebuilt from the two primes and the public exponent. The parts 94, 95 and 96 have
    // to be present but their values are not used.
    EVP_PKEY* pair = RsaFromPrimes(parts.at(0x92), parts.at(0x93), parts.at(0x82));
    if (pair == nullptr)
        return nullptr;
    BIGNUM* n = nullptr;
    BIGNUM* given = Big(parts.at(0x81));
    // n starts as null so that OpenSSL allocates it, which is why it is freed below. The
    // comparison is numeric, so leading zeros in the given modulus do not matter.
    const bool same = EVP_PKEY_get_bn_param(pair, OSSL_PKEY_PARAM_RSA_N, &n) == 1 && BN_cmp(n, given) == 0;
    BN_free(n);
    BN_free(given);
    if (!same)
    {
        EVP_PKEY_free(pair);
        return nullptr;
    }
    return pair;
}

// The EC key of the private scalar on the named curve; null when the
// curve is unknown or the scalar out of range.
EVP_PKEY* EcFromScalar(const std::string& curve, const Bytes& scalar)
{
    const int nid = OBJ_sn2nid(curve.c_str());
    EC_GROUP* group = nid != NID_undef ? EC_GROUP_new_by_curve_name(nid) : nullptr;
    if (group == nullptr)
        return nullptr;
    BIGNUM* k = Big(scalar);
    EC_POINT* point = EC_POINT_new(group);
    EVP_PKEY* pair = nullptr;
    // A private scalar has to lie between 1 and the group order minus 1. The import carries only
    // the scalar, so the public point is computed here as the scalar times the generator.
    if (!BN_is_zero(k) && BN_cmp(k, EC_GROUP_get0_order(group)) < 0 &&
        EC_POINT_mul(group, point, k, nullptr, nullptr, nullptr) == 1)
    {
        // An uncompressed point is one byte and two coordinates; on a 521-bit curve that is 1 + 2
        // * 66 = 133 bytes, which fits.
        unsigned char encoded[160];
        const size_t length =
            EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, encoded, sizeof encoded, nullptr);
        // The builder keeps pointers to the curve name, the scalar and the encoded point and
        // copies them only when FromParams converts it, so all three must live until then.
        OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
        OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, curve.c_str(), 0);
        OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_PRIV_KEY, k);
        OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, encoded, length);
        pair = FromParams("EC", build);
        OSSL_PARAM_BLD_free(build);
    }
    EC_POINT_free(point);
    // The scalar is the private key, so its memory is wiped as it is freed.
    BN_clear_free(k);
    EC_GROUP_free(group);
    return pair;
}

// The PIN of a key from its private information's compact rule (the first
// condition after the access mode), and the usages of its kind.
void KeyRules(const iasecc::State& state, const iasecc::State::KeyObject& object, uint8_t& pin,
              unsigned& usage)
{
    // The user PIN stands when no rule is found, for instance when no private information was
    // written before the key is made.
    pin = iasecc::kUserPin;
    usage = object.ec ? (kUsageSign | kUsageAgree) : (kUsageSign | kUsageDecipher | kUsageAuthenticate);
    bool good = false;
    // Walks A0 { A1 { 8C mode condition ... } }. With 8C 02 xx 12 the condition is 12, whose low
    // half selects environment 2. If several 8C rules match, the last one wins. The good flag is
    // not looked at, so a damaged list counts up to its first unreadable element.
    for (const auto& [tag, information] : List(object.privateInfo, &good))
    {
        if (tag != 0xA0)
            continue;
        for (const auto& [inner, value] : List(information, &good))
            if (inner == 0xA1)
                for (const auto& [ruleTag, rule] : List(value, &good))
                    if (ruleTag == 0x8C && rule.size() >= 2)
                        pin = iasecc::AccessOfCondition(state, rule[1]);
    }
}

// The key size of the private information: 80 02 in bytes (RSA) or bits
// (EC); 0 when none was written.
size_t InfoSize(const Bytes& privateInfo)
{
    bool good = false;
    for (const auto& [tag, information] : List(privateInfo, &good))
        if (tag == 0xA0)
            for (const auto& [inner, value] : List(information, &good))
                if (inner == 0x80 && value.size() == 2)
                    return static_cast<size_t>(value[0] << 8 | value[1]);
    return 0;
}

// Tries to make the key after each PUT DATA of key parts. Parts that are not yet enough are
// answered with 9000 and wait in the object; once a key is made it is stored and the parts are
// dropped.
uint16_t StoreImported(Card& card, iasecc::State& state, uint8_t kr)
{
    iasecc::State::KeyObject& object = state.objects[kr];
    EVP_PKEY* pair = nullptr;
    if (!object.ec)
        pair = RsaFromParts(object.parts);
    else if (object.parts.count(0x90) != 0 && !object.curve.empty())
        pair = EcFromScalar(CurveName(object.curve), object.parts.at(0x90));
    else
        return 0x9000;
    if (pair == nullptr)
        return object.ec || object.parts.count(0x81) != 0 ? kWrongData : 0x9000;
    uint8_t pin = 0;
    unsigned usage = 0;
    KeyRules(state, object, pin, usage);
    card.StoreKey(std::make_unique<Key>(kr, pair, usage, pin));
    // Cleared only on success, so that the next import starts afresh. The curve and the exponent
    // stay in the object, where Generate reads them.
    object.parts.clear();
    return 0x9000;
}

// Tells whether the current DF takes updates only under secure messaging; callers combine it with
// underSm.
bool SecuredDf(Card& card, const iasecc::State& state)
{
    const File* df = card.Files().CurrentDf();
    return df != nullptr && state.secureUpdates.count(df->fid) != 0;
}

// Makes a key from what earlier PUT DATA commands left in the object: the private information
// gives size and PIN, the public part the exponent or the curve. The handler holds its own copy of
// the shared pointer, so the state lives as long as the handler does.
Handler Generate(const StatePtr& state)
{
    return [state](Card& card, const CommandApdu& command) -> ResponseApdu
    {
        // 70 03 BF 90|92 kr: the private key's SDO by its tag alone.
        const Bytes& data = command.data;
        if (command.p1 != 0x00 || command.p2 != 0x00 || data.size() != 5 || data[0] != 0x70 ||
            data[1] != 0x03 || data[2] != 0xBF || (data[3] != 0x90 && data[3] != 0x92))
            return kWrongData;
        const uint8_t sdo = data[3];
        uint8_t kr = data[4];
        const File* df = card.Files().CurrentDf();
        // Checked before the object is touched, so a refused command leaves the key objects as
        // they were.
        if ((SecuredDf(card, *state) && !state->underSm) || !card.Allowed(df->updateAccess))
            return kNotSatisfied;
        // The top bit of kr is not part of the key's number: 81 and 01 name the same object here,
        // in KeyPutData and in KeyGetData.
        kr &= 0x7F;
        iasecc::State::KeyObject& object = state->objects[kr];
        object.ec = sdo == 0x92;
        uint8_t pin = 0;
        unsigned usage = 0;
        KeyRules(*state, object, pin, usage);
        std::unique_ptr<Key> key;
        if (!object.ec)
        {
            // An exponent written beforehand is accepted only if it is 65537; none at all is fine
            // too.
            if (!object.exponent.empty() && object.exponent != Bytes{0x01, 0x00, 0x01})
                return kWrongData;
            // Without private information the size is 256 bytes, a 2048-bit key. Information that
            // lacks a size entry gives 0 and fails the range below, which admits 64 to 512 bytes,
            // that is 512 to 4096 bits.
            const size_t bytes = object.privateInfo.empty() ? 256 : InfoSize(object.privateInfo);
            if (bytes < 64 || bytes > 512)
                return kWrongData;
            key = Key::GenerateRsa(kr, static_cast<int>(bytes * 8), usage, pin);
        }
        else
        {
            // The curve must have been written before with an element 06; if it was not, the name
            // is empty and the command is refused.
            const std::string curve = CurveName(object.curve);
            if (curve.empty())
                return kWrongData;
            key = Key::GenerateEc(kr, curve, usage, pin);
        }
        if (!key)
            return 0x6581;
        card.StoreKey(std::move(key));
        return 0x9000;
    };
}

Handler Resize(const StatePtr& state)
{
    return [state](Card& card, const CommandApdu& command) -> ResponseApdu
    {
        if (!state->resizable)
            return card.Sw().insNotSupported;
        File* ef = card.Files().CurrentEf();
        if (command.p1 != 0 || command.p2 != 0 || command.data.size() != 2 || ef == nullptr)
            return kWrongData;
        // Here the EF's own identifier is looked up in secureUpdates, not that of its DF as
        // SecuredDf does.
        if ((state->secureUpdates.count(ef->fid) != 0 && !state->underSm) || !card.Allowed(ef->updateAccess))
            return kNotSatisfied;
        // The two data bytes are the new size, high byte first, so 01 00 makes it 256 bytes. A
        // smaller size cuts the content at the end, a larger one fills up with zeros.
        ef->content.resize(static_cast<size_t>(command.data[0] << 8 | command.data[1]), 0x00);
        return 0x9000;
    };
}

} // namespace iasecc_keys

// Turns a security condition byte into the access value the files and keys use. FF has to be
// tested before the mask, or it would be looked up as environment 15. A condition naming an
// unknown environment denies access.
uint8_t iasecc::AccessOfCondition(const State& state, uint8_t scb)
{
    if (scb == 0x00)
        return kAlways;
    if (scb == 0xFF)
        return kNever;
    const auto found = state.environments.find(scb & 0x0F);
    return found == state.environments.end() ? kNever : found->second;
}

// Returns false, with the answer untouched, when the data is not a key SDO, and true once the
// command has been answered, be it with success or an error. A0 and A2 are the public parts of RSA
// and EC keys, 90 and 92 the private ones.
bool iasecc::KeyPutData(Card& card, State& state, const Bytes& data, ResponseApdu& answer)
{
    using namespace iasecc_keys;
    uint8_t sdo = 0;
    uint8_t kr = 0;
    Bytes body;
    if (!SplitSdo(data, sdo, kr, body) || (sdo != 0xA0 && sdo != 0xA2 && sdo != 0x90 && sdo != 0x92))
        return false;
    const File* df = card.Files().CurrentDf();
    if ((SecuredDf(card, state) && !state.underSm) || !card.Allowed(df->updateAccess))
    {
        answer = ResponseApdu(kNotSatisfied);
        return true;
    }
    kr &= 0x7F;
    const bool isPublic = sdo == 0xA0 || sdo == 0xA2;
    // The public and private SDO of one number share this object, which is created on first use.
    State::KeyObject& object = state.objects[kr];
    answer = ResponseApdu(0x9000);
    if (body.empty())
    {
        // The empty SDO deletes it (the key with its private part).
        if (!isPublic)
            card.RemoveKey(kr);
        // This destroys the entry that object refers to, so the function must return without using
        // it again. The information of the other half goes with it.
        state.objects.erase(kr);
        return true;
    }
    bool good = false;
    const auto list = List(body, &good);
    // One command carries exactly one element: the information A0 or the data template checked
    // below.
    if (!good || list.size() != 1)
    {
        answer = ResponseApdu(kWrongData);
        return true;
    }
    object.ec = sdo == 0xA2 || sdo == 0x92;
    const unsigned tag = list[0].first;
    const Bytes& value = list[0].second;
    if (tag == 0xA0)
    {
        (isPublic ? object.publicInfo : object.privateInfo) = body;
        return true;
    }
    if (tag != (isPublic ? 0x7F49u : 0x7F48u))
    {
        answer = ResponseApdu(kWrongData);
        return true;
    }
    const auto parts = List(value, &good);
    if (!good)
    {
        answer = ResponseApdu(kWrongData);
        return true;
    }
    for (const auto& [partTag, part] : parts)
    {
        if (partTag == 0x06)
            object.curve = part;
        else if (!object.ec && isPublic && partTag == 0x82)
            object.exponent = part;
        // The domain parameters of a named curve are the curve's own; the
        // components of an import are kept until the key is whole.
        if (partTag == 0x90 || (!object.ec && (partTag == 0x81 || (partTag >= 0x92 && partTag <= 0x96))) ||
            (!object.ec && partTag == 0x82 && isPublic))
            object.parts[static_cast<uint8_t>(partTag)] = part;
    }
    answer = ResponseApdu(StoreImported(card, state, kr));
    return true;
}

// Like KeyPutData, returns false for a request that is not for a key SDO and true when the answer
// is set.
bool iasecc::KeyGetData(Card& card, State& state, const Bytes& data, ResponseApdu& answer)
{
    // 4D L 70 L BF tt kr ...
    if (data.size() < 7 || data[0] != 0x4D || data[2] != 0x70 || data[4] != 0xBF)
        return false;
    const uint8_t sdo = data[5];
    const uint8_t kr = data[6];
    if (sdo == 0x8A && kr == 0x03)
    {
        // The device-authentication key's information: its algorithm.
        const Bytes information = Tlv(0xA2, Tlv(0x80, {static_cast<uint8_t>(state.sha256 ? 0x8C : 0x0C)}));
        answer = ResponseApdu(
            Tlv(0x70, Concat({0xBF, 0x8A, 0x03, static_cast<uint8_t>(information.size())}, information)));
        return true;
    }
    if (sdo != 0xA0 && sdo != 0xA2)
        return false;
    const Key* key = card.FindKey(kr & 0x7F);
    // An RSA key is found only under A0 and an EC key only under A2; asking with the wrong kind is
    // answered as if there were no key.
    if (key == nullptr || key->IsRsa() != (sdo == 0xA0))
    {
        answer = ResponseApdu(iasecc_keys::kNoReference);
        return true;
    }
    // This pair is the function's own reference and is freed once the components have been copied
    // out.
    EVP_PKEY* pair = key->DupPair();
    Bytes components;
    if (key->IsRsa())
    {
        BIGNUM* n = nullptr;
        BIGNUM* e = nullptr;
        EVP_PKEY_get_bn_param(pair, OSSL_PKEY_PARAM_RSA_N, &n);
        EVP_PKEY_get_bn_param(pair, OSSL_PKEY_PARAM_RSA_E, &e);
        components = Concat(Tlv(0x81, iasecc_keys::BigBytes(n)), Tlv(0x82, iasecc_keys::BigBytes(e)));
        BN_free(n);
        BN_free(e);
    }
    else
    {
        char group[64] = {};
        size_t groupLength = 0;
        unsigned char point[160];
        size_t pointLength = 0;
        EVP_PKEY_get_utf8_string_param(pair, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &groupLength);
        EVP_PKEY_get_octet_string_param(pair, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &pointLength);
        components =
            Concat(Tlv(0x06, iasecc_keys::CurveOid(group)), Tlv(0x86, Bytes(point, point + pointLength)));
    }
    EVP_PKEY_free(pair);
    const Bytes body = Tlv(0x7F49, components);
    // The three-byte tag BF tt kr and the length of the body.
    Bytes lengthBytes = Tlv(0x01, body);
    lengthBytes.erase(lengthBytes.begin());
    // kr goes back as it was sent, including the top bit that the key lookup masked off.
    const Bytes sdoBytes = Concat({0xBF, sdo, kr}, lengthBytes);
    answer = ResponseApdu(Tlv(0x70, sdoBytes));
    return true;
}

// Both handlers share the state that KeyPutData and KeyGetData work on. The resize handler is
// installed for each card that comes through here and refuses the instruction itself unless the
// state is resizable.
void iasecc::AddKeyObjects(Personality& p, const std::shared_ptr<State>& state)
{
    p.handlers[0x47] = iasecc_keys::Generate(state);
    p.handlers[0x01] = iasecc_keys::Resize(state);
}

} // namespace cardsim
