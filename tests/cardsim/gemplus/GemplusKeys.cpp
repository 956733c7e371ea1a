// The key objects of the Gemplus and Gemalto personalities (see
// GemplusCards.h), written from the family's description of its key
// commands, ISO 7816-8 (MSE, PSO, GENERATE ASYMMETRIC KEY PAIR) and the
// key templates 7F48 and 7F49.  Every private operation runs in OpenSSL
// (cardsim Key), so what the card answers is what OpenSSL computes.
#include "cardsim/Card.h"
#include "cardsim/CardImage.h"
#include "cardsim/IsoCommands.h"
#include "cardsim/gemplus/GemplusCards.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>

namespace cardsim
{
namespace
{

using StatePtr = std::shared_ptr<gemplus::State>;

// Returned when a reference names no key the card holds, and by Generate when an exponent is sent
// for a reference that has no RSA container.
constexpr uint16_t kKeyNoReference = 0x6A88;
constexpr uint16_t kKeyFunctionNotSupported = 0x6A81;

// The key usage and PIN of keys the card makes or takes in.
constexpr unsigned kWrittenKeyUsage = kUsageSign | kUsageDecipher | kUsageAgree;

// Big-endian bytes of a number, padded to size when size is given.
Bytes NumberBytes(const BIGNUM* n, size_t size = 0)
{
    // Without a size the result has no leading zeros, and the number zero gives an empty array.
    // With a size, BN_bn2binpad fills up on the left: the number 5 at size 32 gives 31 zero bytes
    // and then 05. The size must be no smaller than the number needs.
    const size_t length = size != 0 ? size : static_cast<size_t>(BN_num_bytes(n));
    Bytes out(length);
    BN_bn2binpad(n, out.data(), static_cast<int>(length));
    return out;
}

Bytes PairNumber(EVP_PKEY* pair, const char* name)
{
    // With n null, OpenSSL allocates the number and it has to be freed here. A parameter the key
    // does not have gives an empty array, so callers that compare the result see a mismatch, not
    // an error.
    BIGNUM* n = nullptr;
    EVP_PKEY_get_bn_param(pair, name, &n);
    Bytes out = n != nullptr ? NumberBytes(n) : Bytes{};
    BN_clear_free(n);
    return out;
}

// A length in the long forms the family uses for key objects.
Bytes LongLength(size_t n)
{
    // The short form is not used even for small values: 3 becomes 81 03, 128 becomes 81 80 and 256
    // becomes 82 01 00. Two length bytes carry at most 65535.
    if (n < 0x100)
        return {0x81, static_cast<uint8_t>(n)};
    return {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
}

Bytes LongTlv(uint8_t tag, const Bytes& value)
{
    return Concat(Concat(Bytes{tag}, LongLength(value.size())), value);
}

Bytes RsaPublicTemplate(EVP_PKEY* pair)
{
    // For a 2048-bit key with exponent 65537 the modulus element is 4 + 256 bytes and the exponent
    // element 3 + 3, so inner is 266 bytes and the template starts 7F 49 82 01 0A. The outer
    // length is written with 82 and two bytes whatever its value, unlike the inner ones.
    const Bytes inner = Concat(LongTlv(0x81, PairNumber(pair, OSSL_PKEY_PARAM_RSA_N)),
                               LongTlv(0x82, PairNumber(pair, OSSL_PKEY_PARAM_RSA_E)));
    return Concat(
        Bytes{0x7F, 0x49, 0x82, static_cast<uint8_t>(inner.size() >> 8), static_cast<uint8_t>(inner.size())},
        inner);
}

int CurveNid(const Key& key)
{
    // DupPair hands over a key that the caller has to free. Callers test IsRsa first, since an RSA
    // key has no group name.
    EVP_PKEY* pair = key.DupPair();
    char name[64] = {};
    EVP_PKEY_get_utf8_string_param(pair, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, nullptr);
    EVP_PKEY_free(pair);
    return OBJ_sn2nid(name);
}

// The domain of a named curve: p, a, b, G (04 X Y) and the order, each
// number in the field's size.
struct Domain
{
    Bytes p, a, b, g, n;
};

// Fills out and returns true for a curve OpenSSL knows by this NID. On false the contents of out
// are not to be used.
bool DomainOf(int nid, Domain* out)
{
    EC_GROUP* group = EC_GROUP_new_by_curve_name(nid);
    if (group == nullptr)
        return false;
    BIGNUM* p = BN_new();
    BIGNUM* a = BN_new();
    BIGNUM* b = BN_new();
    const bool ok = EC_GROUP_get_curve(group, p, a, b, nullptr) == 1;
    // The degree is the field size in bits, rounded up to whole bytes: 256 gives 32, and 521 gives
    // (521 + 7) / 8 = 66.
    const size_t size = static_cast<size_t>((EC_GROUP_get_degree(group) + 7) / 8);
    if (ok)
    {
        out->p = NumberBytes(p, size);
        out->a = NumberBytes(a, size);
        out->b = NumberBytes(b, size);
        // The order, like the generator below, is borrowed from the group (get0). It must be
        // copied out before EC_GROUP_free and must not be freed itself.
        out->n = NumberBytes(EC_GROUP_get0_order(group), size);
        // One byte 04, then X and Y: 65 bytes on a 256-bit curve.
        out->g.resize(2 * size + 1);
        EC_POINT_point2oct(group, EC_GROUP_get0_generator(group), POINT_CONVERSION_UNCOMPRESSED,
                           out->g.data(), out->g.size(), nullptr);
    }
    BN_free(p);
    BN_free(a);
    BN_free(b);
    EC_GROUP_free(group);
    return ok;
}

// The NID of a DER OBJECT IDENTIFIER element; NID_undef for another.
int OidNid(const Bytes& element)
{
    // d2i moves the pointer past what it has parsed. Comparing it with the end of the element
    // refuses an identifier followed by further bytes, which d2i alone would accept.
    const unsigned char* at = element.data();
    ASN1_OBJECT* object = d2i_ASN1_OBJECT(nullptr, &at, static_cast<long>(element.size()));
    const int nid =
        object != nullptr && at == element.data() + element.size() ? OBJ_obj2nid(object) : NID_undef;
    ASN1_OBJECT_free(object);
    return nid;
}

bool AllZeroBytes(const Bytes& bytes)
{
    // all_of is true for an empty range, so a component written with length zero counts as all
    // zero too. Commit then treats it as a request to empty the container.
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

BIGNUM* ToNumber(const Bytes& bytes)
{
    // The caller owns the new number. Leading zero bytes make no difference to its value, so RSA
    // parts may come padded.
    return BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr);
}

// An RSA key pair of CRT parts and the public key; null when the parts do
// not make the modulus.
EVP_PKEY* RsaFromParts(const std::map<unsigned, Bytes>& parts)
{
    // The map keys are the second template byte and the component tag, so 0x4892 is tag 92 inside
    // 7F48. at() throws for a missing part; Commit makes sure that all seven are there before it
    // calls.
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* n = ToNumber(parts.at(0x4981));
    BIGNUM* e = ToNumber(parts.at(0x4982));
    BIGNUM* p = ToNumber(parts.at(0x4892));
    BIGNUM* q = ToNumber(parts.at(0x4893));
    BIGNUM* qInv = ToNumber(parts.at(0x4894));
    BIGNUM* dP = ToNumber(parts.at(0x4895));
    BIGNUM* dQ = ToNumber(parts.at(0x4896));
    BIGNUM* product = BN_new();
    BIGNUM* p1 = BN_new();
    BIGNUM* q1 = BN_new();
    BIGNUM* phi = BN_new();
    BIGNUM* d = BN_new();
    EVP_PKEY* pair = nullptr;
    // The private exponent is not among the written parts and is worked out as the inverse of e
    // modulo (p - 1)(q - 1). With p = 5, q = 11 and e = 3, the modulus must be 55, phi is 40 and d
    // is 27, as 3 * 27 = 81 = 2 * 40 + 1. The chain stops at the first failure, which includes an
    // e that shares a factor with phi, and pair then stays null.
    if (BN_mul(product, p, q, ctx) == 1 && BN_cmp(product, n) == 0 && BN_sub(p1, p, BN_value_one()) == 1 &&
        BN_sub(q1, q, BN_value_one()) == 1 && BN_mul(phi, p1, q1, ctx) == 1 &&
        BN_mod_inverse(d, e, phi, ctx) != nullptr)
    {
        OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
        // The builder keeps references to the numbers and copies them in OSSL_PARAM_BLD_to_param,
        // so they must outlive that call.
        OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n);
        OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e);
        OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_D, d);
        OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_FACTOR1, p);
        OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_FACTOR2, q);
        OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_EXPONENT1, dP);
        OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_EXPONENT2, dQ);
        OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qInv);
        OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
        EVP_PKEY_CTX* from = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
        if (from != nullptr && EVP_PKEY_fromdata_init(from) == 1)
            EVP_PKEY_fromdata(from, &pair, EVP_PKEY_KEYPAIR, params);
        EVP_PKEY_CTX_free(from);
        OSSL_PARAM_free(params);
        OSSL_PARAM_BLD_free(build);
    }
    // Several of these are secret, so all are wiped when freed. The loop runs after success and
    // failure alike, and BN_clear_free accepts null.
    for (BIGNUM* number : {n, e, p, q, qInv, dP, dQ, product, p1, q1, phi, d})
        BN_clear_free(number);
    BN_CTX_free(ctx);
    // The CRT parts must be those of the key: a pair that fails its own
    // check is not taken in.
    if (pair != nullptr)
    {
        EVP_PKEY_CTX* check = EVP_PKEY_CTX_new_from_pkey(nullptr, pair, nullptr);
        const bool sound = check != nullptr && EVP_PKEY_pairwise_check(check) == 1;
        EVP_PKEY_CTX_free(check);
        if (!sound)
        {
            EVP_PKEY_free(pair);
            pair = nullptr;
        }
    }
    return pair;
}

// The named curve of the staged domain (06 and 81 to 85, 87 of the 7F48
// template); NID_undef when a component is missing or differs.
int StagedCurve(const std::map<unsigned, Bytes>& staged)
{
    // The public point, 0x4886, is left out on purpose: it belongs to the key and not to the
    // domain, and Commit handles it as optional.
    for (unsigned tag : {0x4806u, 0x4881u, 0x4882u, 0x4883u, 0x4884u, 0x4885u, 0x4887u})
        if (staged.count(tag) == 0)
            return NID_undef;
    const Bytes& oid = staged.at(0x4806);
    // The component holds the identifier's content without its header, so tag 06 and a one-byte
    // length are put back for the DER parser. The 8 content bytes of prime256v1 become 06 08 and
    // those 8 bytes.
    const int nid = OidNid(Concat(Bytes{0x06, static_cast<uint8_t>(oid.size())}, oid));
    Domain domain;
    if (nid == NID_undef || !DomainOf(nid, &domain))
        return NID_undef;
    // The comparison is byte for byte against values padded to the field size, so a parameter sent
    // without its leading zeros is a mismatch. The generator must be uncompressed and the cofactor
    // a single byte 01.
    if (staged.at(0x4881) != domain.p || staged.at(0x4882) != domain.a || staged.at(0x4883) != domain.b ||
        staged.at(0x4884) != domain.g || staged.at(0x4885) != domain.n || staged.at(0x4887) != Bytes{0x01})
        return NID_undef;
    return nid;
}

// An EC key pair of a private value on a curve; its point must equal the
// point written, when one was.
EVP_PKEY* EcFromPrivate(int nid, const Bytes& value, const Bytes* point)
{
    EC_GROUP* group = EC_GROUP_new_by_curve_name(nid);
    BIGNUM* d = ToNumber(value);
    EC_POINT* q = group != nullptr ? EC_POINT_new(group) : nullptr;
    EVP_PKEY* pair = nullptr;
    Bytes encoded;
    // The second and third OpenSSL arguments after the result are the generator's factor and an
    // optional other point. With only d given, q becomes d times the generator, which is the
    // public point.
    if (q != nullptr && EC_POINT_mul(group, q, d, nullptr, nullptr, nullptr) == 1)
    {
        // The first call, with no buffer, returns the length needed, and the second writes the
        // point. If the multiplication failed, encoded stays empty and no key is built below.
        encoded.resize(EC_POINT_point2oct(group, q, POINT_CONVERSION_UNCOMPRESSED, nullptr, 0, nullptr));
        EC_POINT_point2oct(group, q, POINT_CONVERSION_UNCOMPRESSED, encoded.data(), encoded.size(), nullptr);
    }
    // A null point means that none was written and nothing is compared. A written point has to be
    // in the uncompressed form 04 X Y, because that is how encoded is made.
    if (!encoded.empty() && (point == nullptr || *point == encoded))
    {
        // The computed point is handed over with the private value, so the finished pair has both
        // halves whether or not the card was sent a point.
        OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
        OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, OBJ_nid2sn(nid), 0);
        OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_PRIV_KEY, d);
        OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, encoded.data(), encoded.size());
        OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
        EVP_PKEY_CTX* from = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
        if (from != nullptr && EVP_PKEY_fromdata_init(from) == 1)
            EVP_PKEY_fromdata(from, &pair, EVP_PKEY_KEYPAIR, params);
        EVP_PKEY_CTX_free(from);
        OSSL_PARAM_free(params);
        OSSL_PARAM_BLD_free(build);
    }
    EC_POINT_free(q);
    BN_clear_free(d);
    EC_GROUP_free(group);
    return pair;
}

// One BER length at data[*at]; false when it is not one.
bool ReadLength(const Bytes& data, size_t* at, size_t* length)
{
    // On success *at stands on the first byte after the length. The length is not checked against
    // the bytes that remain; each caller does that.
    if (*at >= data.size())
        return false;
    const uint8_t first = data[(*at)++];
    if (first < 0x80)
    {
        *length = first;
        return true;
    }
    const size_t count = first & 0x7F;
    // 81 and 82 are the long forms accepted. 80, the indefinite length, and counts above two are
    // refused, as are length bytes that run past the end. For example 82 01 0A gives 1 * 256 + 10
    // = 266.
    if (count == 0 || count > 2 || *at + count > data.size())
        return false;
    *length = 0;
    for (size_t i = 0; i < count; ++i)
        *length = *length << 8 | data[(*at)++];
    return true;
}

// The staged key of a reference taken in when it is complete: RSA with
// every part, EC with its private value.  A key written all zero empties
// the container.  0 or the status word that refuses the last write.
uint16_t Commit(Card& card, gemplus::Keys& keys, uint8_t reference, unsigned written)
{
    // This is a reference into keys.staged and is dead once the entry is erased. Whatever is
    // needed after an erase has to be copied or used up before it.
    std::map<unsigned, Bytes>& staged = keys.staged[reference];
    const StatusWords& sw = card.Sw();
    static const unsigned kRsaParts[] = {0x4981, 0x4982, 0x4892, 0x4893, 0x4894, 0x4895, 0x4896};
    // KeyComponent lets through a fixed list of tags, and in that list everything from 0x4892 up
    // is RSA. The EC components, 0x4806 to 0x4890, go to the second half of the function.
    if (written >= 0x4892 || written == 0x4981 || written == 0x4982)
    {
        if (!std::all_of(std::begin(kRsaParts), std::end(kRsaParts),
                         [&](unsigned tag) { return staged.count(tag) != 0; }))
        {
            // The public key of the key the card holds written again.
            Key* held = card.FindKey(reference);
            // Modulus and exponent without 0x4892 are read as a repeat of the held key's public
            // half. To replace a held RSA key, 0x4892 must therefore be staged before both public
            // parts are there; otherwise they are compared with the old key and dropped.
            if (held != nullptr && held->IsRsa() && staged.count(0x4892) == 0 && staged.count(0x4981) != 0 &&
                staged.count(0x4982) != 0)
            {
                EVP_PKEY* pair = held->DupPair();
                const bool same = staged[0x4981] == PairNumber(pair, OSSL_PKEY_PARAM_RSA_N) &&
                                  staged[0x4982] == PairNumber(pair, OSSL_PKEY_PARAM_RSA_E);
                EVP_PKEY_free(pair);
                keys.staged.erase(reference);
                return same ? 0 : sw.wrongData;
            }
            // An incomplete key is no error: the parts stay staged and the write is answered as
            // successful, so a bad combination shows up at the write that completes the set.
            return 0;
        }
        // The modulus alone decides whether the container is emptied, but the other six parts must
        // have been written as well to get this far.
        const bool empty = AllZeroBytes(staged[0x4981]);
        EVP_PKEY* pair = empty ? nullptr : RsaFromParts(staged);
        // The parts go before the outcome is known to the caller. After a refusal the whole key
        // has to be written again, not just the wrong part.
        keys.staged.erase(reference);
        if (empty)
        {
            card.RemoveKey(reference);
            return 0;
        }
        if (pair == nullptr)
            return sw.wrongData;
        card.StoreKey(std::make_unique<Key>(reference, pair, kWrittenKeyUsage, gemplus::kPin));
        return 0;
    }
    // For EC the private value is what triggers the key. The domain, and the point if it is to be
    // checked, must be staged before it; writing any of them just stores it.
    if (written != 0x4890)
        return 0;
    const int nid = StagedCurve(staged);
    // Value and point are copied because the erase below destroys the staged map.
    const Bytes value = staged[0x4890];
    const bool hasPoint = staged.count(0x4886) != 0;
    const Bytes point = hasPoint ? staged[0x4886] : Bytes{};
    keys.staged.erase(reference);
    // The domain is checked before the all-zero test, so emptying an EC container also takes a
    // full and matching domain.
    if (nid == NID_undef)
        return sw.conditions;
    if (AllZeroBytes(value))
    {
        card.RemoveKey(reference);
        return 0;
    }
    EVP_PKEY* pair = EcFromPrivate(nid, value, hasPoint ? &point : nullptr);
    if (pair == nullptr)
        return sw.wrongData;
    card.StoreKey(std::make_unique<Key>(reference, pair, kWrittenKeyUsage, gemplus::kPin));
    return 0;
}

// PUT DATA 00 DB 00 FF of a key component: B6 03 84|83 01 kk 7F 48|7F 49 L
// { tag length value }.  The card reads the component by its own length;
// the template's length may count the value and two bytes only.
Handler KeyComponent(const StatePtr& state)
{
    // The state pointer is captured by value, so the handlers share one State and keep it alive as
    // long as they exist.
    return [state](Card& card, const CommandApdu& command) -> ResponseApdu
    {
        const StatusWords& sw = card.Sw();
        const Bytes& data = command.data;
        if (command.p1 != 0x00 || command.p2 != 0xFF)
            return sw.wrongP1P2;
        // Nine bytes cover the reference block of five, the two template bytes, one length byte
        // and the component tag. They make the fixed indexes used here valid; what follows is
        // checked by ReadLength.
        if (data.size() < 9 || data[0] != 0xB6 || data[1] != 0x03 || (data[2] != 0x83 && data[2] != 0x84) ||
            data[3] != 0x01 || data[5] != 0x7F || (data[6] != 0x48 && data[6] != 0x49))
            return sw.wrongData;
        const uint8_t reference = data[4];
        size_t at = 7;
        size_t outer = 0;
        if (!ReadLength(data, &at, &outer) || at >= data.size())
            return sw.wrongData;
        const size_t innerStart = at;
        const uint8_t tag = data[at++];
        size_t length = 0;
        // The component must end exactly with the data, so one command carries one component.
        if (!ReadLength(data, &at, &length) || at + length != data.size())
            return sw.wrongData;
        const size_t inner = data.size() - innerStart;
        // A 256-byte modulus has the header 81 82 01 00, so inner is 260. The template may state
        // 260, or 256 + 2 = 258, which counts a header of two bytes although it takes four.
        if (outer != inner && outer != length + 2)
            return sw.wrongData;
        // The form is judged before the PIN, so a malformed command gets wrongData even when the
        // PIN is not verified.
        if (!card.Allowed(gemplus::kPin))
            return sw.securityStatus;
        // The template byte and the tag together tell components apart: 7F 48 with 81 is 0x4881,
        // part of an EC domain, while 7F 49 with 81 is 0x4981, the RSA modulus.
        const unsigned key = static_cast<unsigned>(data[6]) << 8 | tag;
        static const unsigned kKnown[] = {0x4806, 0x4881, 0x4882, 0x4883, 0x4884, 0x4885, 0x4886, 0x4887,
                                          0x4890, 0x4892, 0x4893, 0x4894, 0x4895, 0x4896, 0x4981, 0x4982};
        if (std::find(std::begin(kKnown), std::end(kKnown), key) == std::end(kKnown))
            return sw.wrongData;
        // Writing a component again replaces the staged one. The new value must be in the map
        // before Commit looks at whether the key is complete.
        state->keys.staged[reference][key] =
            Bytes(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + length));
        if (const uint16_t refused = Commit(card, state->keys, reference, key))
            return refused;
        return sw.ok;
    };
}

// GENERATE ASYMMETRIC KEY PAIR 46 02 kk: RSA of the container's size with
// the exponent given, or EC on the curve written before.
Handler Generate(const StatePtr& state)
{
    return [state](Card& card, const CommandApdu& command) -> ResponseApdu
    {
        const StatusWords& sw = card.Sw();
        if (command.p1 != 0x02)
            return sw.wrongP1P2;
        const uint8_t reference = command.p2;
        if (!card.Allowed(gemplus::kPin))
            return sw.securityStatus;
        gemplus::Keys& keys = state->keys;
        const auto container = keys.containers.find(reference);
        const Bytes& data = command.data;
        // The presence of data selects the kind of key: with data an RSA key is made, without data
        // an EC key.
        if (!data.empty())
        {
            // 7F 49 L 82 e exponent.
            if (data.size() < 6 || data[0] != 0x7F || data[1] != 0x49 || data[2] + 3u != data.size() ||
                data[3] != 0x82 || data[4] + 5u != data.size())
                return sw.wrongData;
            if (container == keys.containers.end() || !container->second.rsa)
                return kKeyNoReference;
            BIGNUM* e = BN_bin2bn(data.data() + 5, data[4], nullptr);
            EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
            EVP_PKEY* pair = nullptr;
            // Each step runs only if the one before succeeded, and pair stays null otherwise. The
            // set1 call copies e, so e is still freed here on every path.
            if (ctx != nullptr && EVP_PKEY_keygen_init(ctx) == 1 &&
                EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, container->second.bits) == 1 &&
                EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e) == 1)
                EVP_PKEY_generate(ctx, &pair);
            EVP_PKEY_CTX_free(ctx);
            BN_free(e);
            if (pair == nullptr)
                return sw.wrongData;
            Key& made =
                card.StoreKey(std::make_unique<Key>(reference, pair, kWrittenKeyUsage, gemplus::kPin));
            // The pair went into the stored Key and is not freed here. The answer is built from a
            // duplicate, which is.
            EVP_PKEY* copy = made.DupPair();
            const Bytes answer = RsaPublicTemplate(copy);
            EVP_PKEY_free(copy);
            // Parts staged earlier for this reference are dropped so that they cannot combine with
            // later writes into a key nobody sent.
            keys.staged.erase(reference);
            return ResponseApdu(answer);
        }
        // The curve comes from the staged domain and not from the container's entry. With nothing
        // staged the index makes an empty map, which StagedCurve answers with NID_undef. The
        // domain is used up either way and must be written again for another key.
        const int nid = StagedCurve(keys.staged[reference]);
        keys.staged.erase(reference);
        if (nid == NID_undef)
            return sw.conditions;
        EVP_PKEY* pair = EVP_EC_gen(OBJ_nid2sn(nid));
        if (pair == nullptr)
            return sw.wrongData;
        Key& made = card.StoreKey(std::make_unique<Key>(reference, pair, kWrittenKeyUsage, gemplus::kPin));
        return ResponseApdu(Tlv(0x7F49, Tlv(0x86, gemplus::PublicPoint(made))));
    };
}

// DELETE KEY 00 ED 00 00 with B6 03 84 01 kk, on the applets that have it.
Handler DeleteKey(const StatePtr& state)
{
    return [state](Card& card, const CommandApdu& command) -> ResponseApdu
    {
        const StatusWords& sw = card.Sw();
        // The flag is read at each call, so it can be set after the handler has been installed.
        if (!state->keys.deleteKeyCommand)
            return sw.insNotSupported;
        const Bytes& data = command.data;
        // Just 84 is accepted as the reference tag here, whereas KeyComponent also takes 83. Wrong
        // P1 or P2 get the same status as wrong data.
        if (command.p1 != 0x00 || command.p2 != 0x00 || data.size() != 5 || data[0] != 0xB6 ||
            data[1] != 0x03 || data[2] != 0x84 || data[3] != 0x01)
            return sw.wrongData;
        if (!card.Allowed(gemplus::kPin))
            return sw.securityStatus;
        // The lookup follows the PIN check, so without the PIN the answer does not depend on
        // whether the key exists.
        if (card.FindKey(data[4]) == nullptr)
            return kKeyNoReference;
        card.RemoveKey(data[4]);
        state->keys.staged.erase(data[4]);
        return sw.ok;
    };
}

// The key of a template, usable for the usage once its PIN is verified.
uint16_t TemplateKey(Card& card, uint8_t crt, unsigned usage, Key** key, uint8_t* algorithm)
{
    // The checks run in the order template, key, usage, PIN, and the first to fail gives the
    // status. usage is a mask of which one bit is enough. The caller may rely on *key and
    // *algorithm only when 0 is returned.
    const SecurityTemplate& entry = card.Template(crt);
    if (!entry.set || !entry.hasAlgorithm)
        return card.Sw().conditions;
    *key = card.FindKey(entry.key);
    if (*key == nullptr)
        return kKeyNoReference;
    if (((*key)->usage & usage) == 0)
        return card.Sw().conditions;
    if (!card.Allowed((*key)->pin))
        return card.Sw().securityStatus;
    *algorithm = entry.algorithm;
    return 0;
}

// The class-80 decipher of the older applets: 80 2A 80 84 with the
// cryptogram alone, PKCS#1 v1.5 under algorithm 12 of the CT.
ResponseApdu LegacyDecipher(Card& card, const CommandApdu& command)
{
    const StatusWords& sw = card.Sw();
    if (command.p1 != 0x80 || command.p2 != 0x84)
        return sw.wrongP1P2;
    Key* key = nullptr;
    uint8_t algorithm = 0;
    if (const uint16_t refused = TemplateKey(card, 0xB8, kUsageDecipher, &key, &algorithm))
        return refused;
    Bytes out;
    // Algorithm 12 is tested directly and not looked up, because in the table of InstallKeys the
    // same reference stands for a signature with SHA1.
    if (algorithm != 0x12 || !key->IsRsa())
        return sw.conditions;
    if (!key->Decipher(Mechanism::RsaPkcs1, "", command.data, out))
        return sw.wrongData;
    return ResponseApdu(out);
}

// PSO HASH (90 A0), COMPUTE DIGITAL SIGNATURE (9E 9A) and DECIPHER (80 86);
// any other PSO goes to the handler before.
Handler KeyOperation(const StatePtr& state, Handler before)
{
    return [state, before](Card& card, const CommandApdu& command) -> ResponseApdu
    {
        const StatusWords& sw = card.Sw();
        // The older applets' decipher of class 80, also when it came chained.
        if ((command.cla & 0xE0) == 0x80)
            return LegacyDecipher(card, command);
        // P1 and P2 joined, so that P1 90 with P2 A0 compares as 0x90A0.
        const unsigned operation = command.p1 << 8 | command.p2;
        gemplus::Keys& keys = state->keys;
        Key* key = nullptr;
        uint8_t chosen = 0;
        if (operation == 0x90A0)
        {
            const Bytes& data = command.data;
            // Reading starts at 1, behind tag 90. The length after it must cover the rest of the
            // data exactly.
            size_t at = 1;
            size_t length = 0;
            if (data.empty() || data[0] != 0x90 || !ReadLength(data, &at, &length) ||
                at + length != data.size())
                return sw.wrongData;
            if (!card.Template(0xB6).set)
                return sw.conditions;
            // Each hash replaces the one before. An empty one is accepted here but makes the
            // signature command answer with conditions.
            keys.hashed.assign(data.begin() + static_cast<long>(at), data.end());
            return sw.ok;
        }
        if (operation == 0x9E9A)
        {
            if (const uint16_t refused = TemplateKey(card, 0xB6, kUsageSign, &key, &chosen))
                return refused;
            // The hash stays for a command sent again with the exact Le.
            const Bytes hash = keys.hashed;
            // The reference in the template picks both mechanism and digest. One that is not in
            // the table is refused the same way as a missing hash.
            const auto algorithm = card.Traits().algorithms.find(chosen);
            if (hash.empty() || algorithm == card.Traits().algorithms.end())
                return sw.conditions;
            Bytes out;
            if (!key->Sign(algorithm->second.mechanism, algorithm->second.digest, hash, out))
                return sw.wrongData;
            return ResponseApdu(out);
        }
        if (operation == 0x8086)
        {
            if (!keys.isoDecipher)
                return kKeyFunctionNotSupported;
            // Either usage will do at this point, because whether this is an RSA decipher or a key
            // agreement is settled below from the key type and the mechanism.
            if (const uint16_t refused = TemplateKey(card, 0xB8, kUsageDecipher | kUsageAgree, &key, &chosen))
                return refused;
            const auto algorithm = card.Traits().algorithms.find(chosen);
            const Bytes& data = command.data;
            if (algorithm == card.Traits().algorithms.end())
                return sw.conditions;
            const Mechanism mechanism = algorithm->second.mechanism;
            Bytes out;
            if (key->IsRsa() && (mechanism == Mechanism::RsaPkcs1 || mechanism == Mechanism::RsaOaep))
            {
                // The padding indicator 81, then the cryptogram.
                if (data.size() < 2 || data[0] != 0x81 ||
                    !key->Decipher(mechanism, algorithm->second.digest, Bytes(data.begin() + 1, data.end()),
                                   out))
                    return sw.wrongData;
                return ResponseApdu(out);
            }
            if (!key->IsRsa() && mechanism == Mechanism::Ecdh)
            {
                // 00, then the other party's point 04 X Y.
                if (data.size() < 3 || data[0] != 0x00 ||
                    !key->Agree(Bytes(data.begin() + 1, data.end()), out))
                    return sw.wrongData;
                return ResponseApdu(out);
            }
            return sw.conditions;
        }
        return before(card, command);
    };
}

Bytes Reversed(const Bytes& bytes)
{
    // The GPK commands carry numbers and hashes in the opposite byte order to Key, so 01 02 03
    // becomes 03 02 01 on the way in and again on the way out.
    return Bytes(bytes.rbegin(), bytes.rend());
}

// The GPK's RSA commands of class 80.
void InstallGpkRsa(Personality& p, const StatePtr& state)
{
    // The mask keeps the top three bits, so classes 80 to 9F pass. That includes 90, which is 80
    // with the chaining bit set.
    const auto vendor = [](const CommandApdu& command) { return (command.cla & 0xE0) == 0x80; };
    // 80 A6 kk alg: the key and the algorithm of the next computation.
    p.handlers[0xA6] = [state, vendor](Card& card, const CommandApdu& command) -> ResponseApdu
    {
        if (!vendor(command))
            return card.Sw().claNotSupported;
        if (card.FindKey(command.p1) == nullptr)
            return kKeyNoReference;
        // Selecting a key also discards the last result, so that 80 86 cannot return a signature
        // made with the key or algorithm chosen before.
        state->keys.gpkKey = command.p1;
        state->keys.gpkAlgorithm = command.p2;
        state->keys.gpkResult.clear();
        return card.Sw().ok;
    };
    // 80 EA: the signature of the reversed hash, kept for 80 86.
    p.handlers[0xEA] = [state, vendor](Card& card, const CommandApdu& command) -> ResponseApdu
    {
        const StatusWords& sw = card.Sw();
        gemplus::Keys& keys = state->keys;
        if (!vendor(command))
            return sw.claNotSupported;
        // The selection is stored as a reference and looked up again at each use, since the key
        // may have been deleted or replaced after 80 A6.
        Key* key = card.FindKey(keys.gpkKey);
        if (key == nullptr || !key->IsRsa() || !(key->usage & kUsageSign))
            return sw.conditions;
        if (!card.Allowed(key->pin))
            return sw.securityStatus;
        const char* digest = nullptr;
        switch (keys.gpkAlgorithm)
        {
        case 0x11:
            digest = "MD5";
            break;
        case 0x12:
            digest = "SHA1";
            break;
        case 0x42:
            digest = "SHA256";
            break;
        case 0x18:
        case 0x02:
            digest = "";
            break;
        default:
            return sw.conditions;
        }
        Bytes out;
        if (!key->Sign(Mechanism::RsaPkcs1, digest, Reversed(command.data), out))
            return sw.wrongData;
        // The signature is turned round and kept, and the command itself answers with the status
        // alone. The host fetches the bytes with 80 86.
        keys.gpkResult = Reversed(out);
        return sw.ok;
    };
    // 80 86: the result of 80 EA, until the next 80 A6.
    p.handlers[0x86] = [state, vendor](Card& card, const CommandApdu& command) -> ResponseApdu
    {
        if (!vendor(command))
            return card.Sw().claNotSupported;
        if (state->keys.gpkResult.empty())
            return card.Sw().conditions;
        // Kept for a command sent again with the exact Le (T=0).
        return ResponseApdu(state->keys.gpkResult);
    };
    // 80 1C: the reversed plaintext of the reversed cryptogram (algorithm 77).
    p.handlers[0x1C] = [state, vendor](Card& card, const CommandApdu& command) -> ResponseApdu
    {
        const StatusWords& sw = card.Sw();
        gemplus::Keys& keys = state->keys;
        if (!vendor(command))
            return sw.claNotSupported;
        Key* key = card.FindKey(keys.gpkKey);
        // 77 is the algorithm for deciphering, and the switch of 80 EA does not list it. One 80 A6
        // therefore sets up either signing or deciphering, not both.
        if (keys.gpkAlgorithm != 0x77 || key == nullptr || !key->IsRsa() || !(key->usage & kUsageDecipher))
            return sw.conditions;
        if (!card.Allowed(key->pin))
            return sw.securityStatus;
        Bytes out;
        if (!key->Decipher(Mechanism::RsaPkcs1, "", Reversed(command.data), out))
            return sw.wrongData;
        return ResponseApdu(Reversed(out));
    };
}

} // namespace

namespace gemplus
{

Bytes PublicKeyTemplate(const Key& key, const Bytes& asked)
{
    EVP_PKEY* pair = key.DupPair();
    Bytes inner;
    // asked is compared whole, and each accepted form belongs to one key type: 80 for RSA, 06 00
    // and 86 00 for EC. Any other pairing leaves inner empty, which tells the caller that there is
    // nothing to answer.
    if (asked == Bytes{0x80} && key.IsRsa())
        inner = RsaPublicTemplate(pair);
    else if (!key.IsRsa() && asked == Bytes{0x06, 0x00})
    {
        const Bytes oid = [&]
        {
            ASN1_OBJECT* object = OBJ_nid2obj(CurveNid(key));
            unsigned char* der = nullptr;
            // i2d allocates the buffer, which is freed below. A negative length signals failure
            // and is raised to 0, so the copy is then empty.
            const int length = object != nullptr ? i2d_ASN1_OBJECT(object, &der) : 0;
            Bytes out(der, der + std::max(length, 0));
            OPENSSL_free(der);
            return out;
        }();
        inner = Tlv(0x7F49, oid);
    }
    else if (!key.IsRsa() && asked == Bytes{0x86, 0x00})
        inner = Tlv(0x7F49, Tlv(0x86, PublicPoint(key)));
    EVP_PKEY_free(pair);
    return inner;
}

Bytes DomainParameter(const Key& key, unsigned tag)
{
    Domain domain;
    // An RSA key, an unknown curve and an unknown tag all give an empty array. The numbers come
    // padded to the field size, the same form StagedCurve expects when a domain is written.
    if (key.IsRsa() || !DomainOf(CurveNid(key), &domain))
        return {};
    switch (tag)
    {
    case 0x81:
        return domain.p;
    case 0x82:
        return domain.a;
    case 0x83:
        return domain.b;
    case 0x84:
        return domain.g;
    case 0x85:
        return domain.n;
    default:
        return {};
    }
}

void InstallKeys(Personality& p, const std::shared_ptr<State>& state, bool gpk)
{
    // The containers of EF(Key Containers Info) (KeyContainersFile).
    state->keys.containers = {{0x01, {true, 2048, ""}},
                              {0x02, {true, 2048, ""}},
                              {0x03, {true, 1024, ""}},
                              {0x04, {false, 256, "prime256v1"}}};
    // These three are installed for both families and replace whatever was set for the same
    // instructions.
    p.handlers[0xDB] = KeyComponent(state);
    p.handlers[0x46] = Generate(state);
    p.handlers[0xED] = DeleteKey(state);
    if (gpk)
    {
        // The GPK path ends here, so it gets neither the algorithm table nor the PSO handler
        // below.
        InstallGpkRsa(p, state);
        return;
    }
    // Apart from 11 and 00, the low digit gives the mechanism: 2 and A are PKCS#1 v1.5, 5 is PSS,
    // 4 is ECDSA and D is OAEP. Where a digest is named, the high digit selects it: 1, 3, 4, 5 and
    // 6 run from SHA1 through SHA224, SHA256 and SHA384 to SHA512.
    const struct
    {
        uint8_t reference;
        Mechanism mechanism;
        const char* digest;
    } algorithms[] = {
        {0x11, Mechanism::RsaPkcs1, "MD5"},    {0x12, Mechanism::RsaPkcs1, "SHA1"},
        {0x32, Mechanism::RsaPkcs1, "SHA224"}, {0x42, Mechanism::RsaPkcs1, "SHA256"},
        {0x52, Mechanism::RsaPkcs1, "SHA384"}, {0x62, Mechanism::RsaPkcs1, "SHA512"},
        {0x02, Mechanism::RsaPkcs1, ""},       {0x15, Mechanism::RsaPss, "SHA1"},
        {0x35, Mechanism::RsaPss, "SHA224"},   {0x45, Mechanism::RsaPss, "SHA256"},
        {0x55, Mechanism::RsaPss, "SHA384"},   {0x65, Mechanism::RsaPss, "SHA512"},
        {0x14, Mechanism::Ecdsa, ""},          {0x34, Mechanism::Ecdsa, ""},
        {0x44, Mechanism::Ecdsa, ""},          {0x54, Mechanism::Ecdsa, ""},
        {0x64, Mechanism::Ecdsa, ""},          {0x1A, Mechanism::RsaPkcs1, ""},
        {0x1D, Mechanism::RsaOaep, "SHA1"},    {0x3D, Mechanism::RsaOaep, "SHA224"},
        {0x4D, Mechanism::RsaOaep, "SHA256"},  {0x5D, Mechanism::RsaOaep, "SHA384"},
        {0x6D, Mechanism::RsaOaep, "SHA512"},  {0x00, Mechanism::Ecdh, ""},
    };
    for (const auto& a : algorithms)
        p.algorithms[a.reference] = {a.mechanism, a.digest};
    // The present handler has to be copied before the slot is overwritten below. KeyOperation
    // would otherwise have nothing to pass other operations on to. If none was set, the ISO
    // default takes its place.
    const auto channel = p.handlers.find(0x2A);
    const Handler before =
        channel != p.handlers.end() ? channel->second : Handler(iso::PerformSecurityOperation);
    p.handlers[0x2A] = KeyOperation(state, before);
    // The class-80 decipher is also registered for other classes, so it is reachable without going
    // through KeyOperation. It checks P1 and P2 itself for that reason.
    p.otherClassHandlers[0x2A] = LegacyDecipher;
}

} // namespace gemplus

} // namespace cardsim
