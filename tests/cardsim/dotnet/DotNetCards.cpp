// The .NET card personality (see DotNetCards.h), written from the card's
// public method interface: the call frame, its pieces, the typed answers and
// exceptions, and the methods of the card service.
#include "cardsim/dotnet/DotNetCards.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>

namespace cardsim
{
// A named namespace: the simulator's sources are compiled in batches, and
// the helpers' names are those of other personalities.
namespace dotnet_card
{

using dotnet::State;
using StatePtr = std::shared_ptr<State>;
using namespace dotnet;

// A call frame is D8, these nine bytes, the method id at offset 10, the name length 00 04, the
// service name and, from offset 18, the arguments. InvokeHandler takes a frame whole or gathers it
// from pieces, FrameHeaderValid checks the fixed part, and Call finds the method by its id and
// runs it on the shared State.
const Bytes kObjectReference = FromHex("00 05 6F 00 C0 4B 4E 7F BD");
const Bytes kServiceName = {'M', 'S', 'C', 'M'};
// The most argument bytes the card takes in pieces (its memory is small).
constexpr uint32_t kMaxArguments = 0x10000;

// Writes the low width bytes of the value, most significant first: 0x1234 with width 4 gives 00 00
// 12 34. Higher bytes are dropped without notice, so the width must fit the value.
void Put(Bytes& out, uint64_t value, int width)
{
    for (int i = width - 1; i >= 0; --i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The head of a typed answer: 00, the three namespace bytes and the two type bytes. Exception
// builds the same six-byte shape, so a reader tells the two apart by the id.
Bytes Typed(uint16_t type)
{
    Bytes out{0x00};
    Put(out, kSystem, 3);
    Put(out, type, 2);
    return out;
}

// The arguments of a call, read in the order of the method's parameters;
// a read past the end sets failed.
struct Arguments
{
    // A reference, not a copy: the bytes must outlive the reader. Call keeps them in a local
    // declared before it.
    const Bytes& data;
    size_t at = 0;
    bool failed = false;

    uint64_t Number(int width)
    {
        // Once a read has failed, later reads return 0 as well and leave the position alone, so a
        // method can read its whole parameter list without testing in between. Complete reports
        // the failure afterwards.
        if (failed || at + static_cast<size_t>(width) > data.size())
        {
            failed = true;
            return 0;
        }
        uint64_t value = 0;
        for (int i = 0; i < width; ++i)
            value = value << 8 | data[at++];
        return value;
    }
    uint8_t Byte() { return static_cast<uint8_t>(Number(1)); }
    // The four bytes are taken as two's complement, so FF FF FF FF reads as -1.
    int32_t Integer() { return static_cast<int32_t>(Number(4)); }
    // A byte array; *null for FF FF FF FF.
    Bytes Array(bool* null = nullptr)
    {
        const uint64_t count = Number(4);
        if (null != nullptr)
            *null = count == 0xFFFFFFFFu;
        if (count == 0xFFFFFFFFu || failed)
            return {};
        // The count is held in 64 bits, so adding it to the position cannot wrap even for FF FF FF
        // FE.
        if (at + count > data.size())
        {
            failed = true;
            return {};
        }
        Bytes out(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + count));
        at += count;
        return out;
    }
    // Works as Array does, but with a two-byte length and FF FF for null. Null and the empty text
    // both return an empty string, and only the flag tells them apart.
    std::string Text(bool* null = nullptr)
    {
        const uint64_t length = Number(2);
        if (null != nullptr)
            *null = length == 0xFFFF;
        if (length == 0xFFFF || failed)
            return {};
        if (at + length > data.size())
        {
            failed = true;
            return {};
        }
        std::string out(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + length));
        at += length;
        return out;
    }
    // Every argument read and nothing left over.
    bool Complete() const { return !failed && at == data.size(); }
};

using Method = std::function<Bytes(State&, Arguments&)>;

// A method without a result answers with no bytes at all. Callers of VerifyRole rely on this: an
// empty answer means success.
Bytes Void()
{
    return {};
}

Bytes Denied()
{
    return Exception(kSystem, kUnauthorizedAccess);
}

// Replaces any earlier challenge, so a response computed for the former one no longer fits. The
// caller gets a copy, while the state keeps its own for AdminAnswered.
Bytes FreshChallenge(State& state)
{
    state.challenge.assign(8, 0);
    RAND_bytes(state.challenge.data(), 8);
    return state.challenge;
}

// The administrator's response to the last challenge, which it uses up.
bool AdminAnswered(State& state, const Bytes& response)
{
    Role& admin = state.roles[kAdminRole];
    const Bytes challenge = state.challenge;
    // Cleared before the comparison, so a wrong response uses up the challenge as a right one
    // does. A second attempt needs a new challenge first.
    state.challenge.clear();
    // At zero tries even the right response is refused. A response without an outstanding
    // challenge counts as a wrong one and costs a try.
    if (admin.tries == 0 || challenge.empty() || response != AdminResponse(admin.value, challenge))
    {
        if (admin.tries > 0)
            --admin.tries;
        return false;
    }
    // Success restores the counter but does not mark the role verified; method 24FE does that
    // itself, while the PIN-changing methods use the response for their one operation.
    admin.tries = admin.maxTries;
    return true;
}

Bytes VerifyRole(State& state, uint8_t role, const Bytes& value)
{
    auto found = state.roles.find(role);
    // The administrator cannot be verified by value: this role proves itself by the response to a
    // challenge, in AdminAnswered.
    if (found == state.roles.end() || role == kAdminRole)
        return Exception(kSystem, kArgument);
    Role& r = found->second;
    if (r.tries == 0)
        return Denied();
    // A wrong value also ends an earlier verification. With three tries, three wrong values in a
    // row bring the counter to 0, and from then on the test above refuses the right value too.
    if (value != r.value)
    {
        --r.tries;
        r.verified = false;
        return Denied();
    }
    r.tries = r.maxTries;
    r.verified = true;
    return Void();
}

bool Verified(State& state, uint8_t role)
{
    // Looks the role up without creating it, so an unknown role simply counts as not verified.
    auto found = state.roles.find(role);
    return found != state.roles.end() && found->second.verified;
}

// The user or a further PIN role is verified: the keys of containers are
// theirs to make, delete and assign.
bool AnyPinVerified(State& state)
{
    for (const auto& [role, r] : state.roles)
        if (role != kAdminRole && r.verified)
            return true;
    return false;
}

// A right (bit 4 read, 2 write) of a file's access bytes for the roles now
// verified.
bool Permits(State& state, const CardFile& file, uint8_t right)
{
    // The access bytes stand for the administrator, the user and everyone, in this order. With
    // access[1] at 04 and the others 0, a verified user may read (04) but not write (02), and the
    // administrator may do neither.
    return (file.access[2] & right) != 0 || ((file.access[1] & right) != 0 && Verified(state, kUserRole)) ||
           ((file.access[0] & right) != 0 && Verified(state, kAdminRole));
}

// The directory of a path ("" for the root) and whether it exists.
std::string DirectoryOf(const std::string& path)
{
    // "mscp\cmapfile" gives "mscp", and "cardid", which has no backslash, gives the empty root.
    const size_t slash = path.rfind('\\');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool DirectoryExists(State& state, const std::string& directory)
{
    // The root has no entry in directories, so it is accepted by its empty name.
    return directory.empty() || state.directories.count(directory) != 0;
}

Bytes BigNumber(const EVP_PKEY* pair, const char* name)
{
    BIGNUM* n = nullptr;
    // With a null pointer passed in, OpenSSL allocates the number, and it has to be freed here.
    EVP_PKEY_get_bn_param(pair, name, &n);
    // The bytes are the shortest big-endian form without leading zeros: an exponent of 65537 gives
    // the three bytes 01 00 01. ContainerValue therefore pads the modulus itself.
    Bytes out(static_cast<size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, out.data());
    BN_free(n);
    return out;
}

// A key of an import blob: prime 1, prime 2, coefficient, exponent 1,
// exponent 2 (half the modulus size each), private exponent, modulus (the
// modulus size each) and the 4-byte public exponent.
EVP_PKEY* KeyOfBlob(const Bytes& blob, uint32_t bits)
{
    const size_t m = bits / 8;
    const size_t h = m / 2;
    // The length must match before anything is taken, since take reads without a bound of its own.
    // For 1024 bits m is 128 and h is 64, so the blob has 5 * 64 + 2 * 128 + 4 = 580 bytes.
    if (m == 0 || blob.size() != 5 * h + 2 * m + 4)
        return nullptr;
    size_t at = 0;
    const auto take = [&](size_t n)
    {
        BIGNUM* value = BN_bin2bn(blob.data() + at, static_cast<int>(n), nullptr);
        at += n;
        return value;
    };
    // These calls advance a common position, so their order is the layout of the blob and must not
    // change.
    BIGNUM* p = take(h);
    BIGNUM* q = take(h);
    BIGNUM* qinv = take(h);
    BIGNUM* dp = take(h);
    BIGNUM* dq = take(h);
    BIGNUM* d = take(m);
    BIGNUM* n = take(m);
    BIGNUM* e = take(4);
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_D, d);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_FACTOR1, p);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_FACTOR2, q);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_EXPONENT1, dp);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_EXPONENT2, dq);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv);
    // The builder refers to the numbers pushed into it until this call, which copies them into the
    // parameters. They may be freed only after it.
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
    EVP_PKEY* pair = nullptr;
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    // If a step fails, pair stays null and the clean-up below still runs; the free functions used
    // there accept null. A pair that is returned belongs to the caller.
    if (context != nullptr && params != nullptr && EVP_PKEY_fromdata_init(context) == 1)
        EVP_PKEY_fromdata(context, &pair, EVP_PKEY_KEYPAIR, params);
    EVP_PKEY_CTX_free(context);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    // BN_clear_free wipes the memory first, as most of these numbers are private parts of the key.
    for (BIGNUM* value : {p, q, qinv, dp, dq, d, n, e})
        BN_clear_free(value);
    return pair;
}

// The container value: per key, 03 01 spec 01 E exponent 02 M modulus (M in
// units of 16 bytes).
Bytes ContainerValue(const Container& container)
{
    Bytes out;
    for (const auto& [spec, key] : container.keys)
    {
        // DupPair hands out a pair that is released here once both public numbers have been read
        // from it.
        EVP_PKEY* pair = key->DupPair();
        const Bytes e = BigNumber(pair, OSSL_PKEY_PARAM_RSA_E);
        Bytes n = BigNumber(pair, OSSL_PKEY_PARAM_RSA_N);
        EVP_PKEY_free(pair);
        // Zeros in front fill the modulus to whole units of 16 bytes. A length of 128 needs (16 -
        // 0) % 16 = 0 zeros and is written as 08 units; 127 bytes would get one zero.
        n.insert(n.begin(), (16 - n.size() % 16) % 16, 0x00);
        out.insert(out.end(), {0x03, 0x01, spec, 0x01, static_cast<uint8_t>(e.size())});
        out.insert(out.end(), e.begin(), e.end());
        out.insert(out.end(), {0x02, static_cast<uint8_t>(n.size() / 16)});
        out.insert(out.end(), n.begin(), n.end());
    }
    return out;
}

// Builds the table from method id to implementation. A method has to read its whole parameter list
// before it returns, also on a refusal: Call turns an answer into an Argument exception when bytes
// are left over. This is why some values below are read and then dropped.
std::map<uint16_t, Method> Methods()
{
    std::map<uint16_t, Method> m;
    // ---- Roles and the administrator key.
    m[0xFA3B] = [](State& s, Arguments&) { return ByteArrayAnswer(FreshChallenge(s)); };
    // The same challenge as FA3B, but with the role named in the call; a role other than the
    // administrator is refused.
    m[0x8F0B] = [](State& s, Arguments& a)
    {
        if (a.Byte() != kAdminRole)
            return Exception(kSystem, kArgument);
        return ByteArrayAnswer(FreshChallenge(s));
    };
    // Verifies the administrator. The response must belong to the challenge last fetched by FA3B
    // or 8F0B.
    m[0x24FE] = [](State& s, Arguments& a)
    {
        const Bytes response = a.Array();
        if (!AdminAnswered(s, response))
        {
            // A refused response also ends a verification that was still in force.
            s.roles[kAdminRole].verified = false;
            // A refused response: UnauthorizedAccess and two zero bytes.
            return Concat(Denied(), {0x00, 0x00});
        }
        s.roles[kAdminRole].verified = true;
        return Void();
    };
    m[0x506B] = [](State& s, Arguments& a)
    {
        const uint8_t role = a.Byte();
        const Bytes pin = a.Array();
        return VerifyRole(s, role, pin);
    };
    // Mode 0 is a plain verification as in 506B. Mode 1 opens a secured PIN change, which method
    // 9967 finishes in its mode 2.
    m[0x5177] = [](State& s, Arguments& a)
    {
        const uint8_t mode = a.Byte();
        const uint8_t role = a.Byte();
        const Bytes data = a.Array();
        if (mode == 0)
            return VerifyRole(s, role, data);
        if (mode != 1 || s.roles.count(role) == 0 || role == kAdminRole)
            return Exception(kSystem, kNotSupported);
        // The start of a secured change: a random value for the role,
        // encrypted under the key its PIN gives.
        s.sessionRole = role;
        // FreshChallenge serves as the source of eight random bytes here. The challenge it leaves
        // behind is cleared in the next step, so that the session value cannot pass for a
        // challenge to the administrator.
        s.sessionRandom = FreshChallenge(s);
        s.challenge.clear();
        return ByteArrayAnswer(dotnet::SessionCipher(s.roles[role].value, s.sessionRandom, true));
    };
    // Ends the verification of one role, the administrator's included, and leaves its tries as
    // they are.
    m[0xBD7B] = [](State& s, Arguments& a)
    {
        const uint8_t role = a.Byte();
        if (s.roles.count(role) == 0)
            return Exception(kSystem, kArgument);
        s.roles[role].verified = false;
        return Void();
    };
    m[0xE08A] = [](State& s, Arguments& a)
    {
        const uint8_t mode = a.Byte();
        const uint8_t role = a.Byte();
        const Bytes old = a.Array();
        const Bytes value = a.Array();
        // Read to complete the parameter list; the value has no effect.
        a.Integer();
        // Mode 1 cannot name the administrator, whose key is replaced in mode 0 alone.
        if (s.roles.count(role) == 0 || mode > 1 || (mode == 1 && role == kAdminRole))
            return Exception(kSystem, kArgument);
        Role& target = s.roles[role];
        // Mode 0 changes with the old value (the administrator's: the
        // response to the last challenge); mode 1 unblocks a PIN with the
        // administrator's response.
        if (mode == 0 && role != kAdminRole)
        {
            const Bytes refused = VerifyRole(s, role, old);
            // The exception of a failed verification goes back unchanged. A successful one has
            // also marked the role verified, which the unblocking path does not do.
            if (!refused.empty())
                return refused;
        }
        else if (!AdminAnswered(s, old))
            return Denied();
        target.value = value;
        // The counter starts afresh with the new value, which is what makes a blocked PIN usable
        // again.
        target.tries = target.maxTries;
        return Void();
    };
    // Changes the PIN of the target role in one of two ways: mode 1 on the administrator's
    // response, mode 2 with the session opened by 5177. The administrator cannot be the target.
    m[0x9967] = [](State& s, Arguments& a)
    {
        const uint8_t mode = a.Byte();
        const uint8_t role = a.Byte();
        const Bytes old = a.Array();
        const uint8_t target = a.Byte();
        const Bytes value = a.Array();
        a.Integer();
        if (s.roles.count(target) == 0 || target == kAdminRole)
            return Exception(kSystem, kArgument);
        Role& changed = s.roles[target];
        if (mode == 2)
        {
            // The secured change: the session value proves the old PIN, the
            // new PIN comes encrypted and padded.
            const Bytes random = s.sessionRandom;
            // The session belongs to the role it was opened for, and that role may change just its
            // own PIN.
            const bool ours = s.sessionRole == role && role == target && !random.empty();
            // Cleared before the comparison, so one opened session allows one attempt, successful
            // or not.
            s.sessionRandom.clear();
            // The caller proves the old PIN with SHA-1 over the random value and the PIN. A
            // failure counts against the same tries as a wrong PIN.
            if (changed.tries == 0 || !ours || old != dotnet::SessionValue(random, changed.value))
            {
                if (changed.tries > 0)
                    --changed.tries;
                return Denied();
            }
            // The key comes from the old PIN, so this has to happen before the value is replaced.
            // Data that is not in whole blocks of 8 bytes decrypts to nothing and fails the
            // padding test.
            Bytes plain = dotnet::SessionCipher(changed.value, value, false);
            const size_t pad = plain.empty() ? 0 : plain.back();
            // The last byte gives the number of padding bytes, and they must all hold that number:
            // the PIN 1234 arrives as 31 32 33 34 04 04 04 04. The size is compared before the
            // bytes are looked at, which keeps the start of the range inside the buffer.
            if (pad < 1 || pad > 8 || pad > plain.size() ||
                std::any_of(plain.end() - static_cast<long>(pad), plain.end(),
                            [pad](uint8_t b) { return b != pad; }))
                return Exception(kSystem, kArgument);
            plain.resize(plain.size() - pad);
            changed.value = plain;
            changed.tries = changed.maxTries;
            return Void();
        }
        if (mode != 1)
            return Exception(kSystem, kNotSupported);
        // The response is spent here whatever comes of it, so another unblocking needs a new
        // challenge.
        if (!AdminAnswered(s, old))
            return Denied();
        changed.value = value;
        changed.tries = changed.maxTries;
        return Void();
    };
    // Reports the tries left of a role, the administrator's too, and needs no verification.
    m[0x6D08] = [](State& s, Arguments& a)
    {
        const auto found = s.roles.find(a.Byte());
        if (found == s.roles.end())
            return Exception(kSystem, kArgument);
        return IntegerAnswer(found->second.tries);
    };
    // ---- Key containers.
    m[0x0234] = [](State& s, Arguments& a)
    {
        const uint8_t index = a.Byte();
        const uint8_t import = a.Byte();
        const uint8_t spec = a.Byte();
        const int32_t bits = a.Integer();
        bool null = false;
        const Bytes blob = a.Array(&null);
        // Indexes 0 to 14 give fifteen possible containers.
        if (index > 14 || (spec != 1 && spec != 2))
            return Exception(kSystem, kArgumentOutOfRange);
        if (!AnyPinVerified(s))
            return Denied();
        // The first two key sizes are the smallest and largest length accepted, both inclusive.
        // The range holds for imported keys as well as generated ones.
        if (bits < static_cast<int32_t>(s.keySizes[0]) || bits > static_cast<int32_t>(s.keySizes[1]))
            return Exception(kSystem, kArgumentOutOfRange);
        // Stays empty when an import carries a null blob or one that KeyOfBlob rejects, and the
        // Cryptographic exception below covers both cases.
        std::unique_ptr<Key> key;
        if (import == 0 && s.refuseGeneration)
            return Exception(kSystem, kNotSupported);
        if (import == 0)
            key = Key::GenerateRsa(index, bits, kUsageDecipher | kUsageSign, kUserRole);
        else if (!null)
        {
            if (EVP_PKEY* pair = KeyOfBlob(blob, static_cast<uint32_t>(bits)))
                key = std::make_unique<Key>(index, pair, kUsageDecipher | kUsageSign, kUserRole);
        }
        if (!key)
            return Exception(kSystem, kCryptographic);
        s.containers[index].keys[spec] = std::move(key);
        // Kept for property 80 of method 279C, which tells generated keys from imported ones.
        s.containers[index].madeOnCard[spec] = import == 0;
        return Void();
    };
    m[0xF152] = [](State& s, Arguments& a)
    {
        const uint8_t index = a.Byte();
        if (!AnyPinVerified(s))
            return Denied();
        // Erasing a container that does not exist is no error and answers like a successful
        // deletion.
        s.containers.erase(index);
        return Void();
    };
    // Only public numbers leave the card here, so no verification is asked for.
    m[0x9B2E] = [](State& s, Arguments& a)
    {
        const auto found = s.containers.find(a.Byte());
        if (found == s.containers.end())
            return Exception(kSystem, kArgument);
        return ByteArrayAnswer(ContainerValue(found->second));
    };
    // The private-key operation for signing and deciphering alike. The block goes through raw RSA,
    // so the padding is the caller's work on either side.
    m[0x6144] = [](State& s, Arguments& a)
    {
        const uint8_t index = a.Byte();
        const uint8_t spec = a.Byte();
        const Bytes input = a.Array();
        const auto found = s.containers.find(index);
        if (found == s.containers.end() || found->second.keys.count(spec) == 0)
            return Exception(kSystem, kArgument);
        // The role is the container's own and can be changed by 98D1, so another verified PIN does
        // not open this key.
        if (!Verified(s, found->second.role))
            return Denied();
        Bytes out;
        if (!found->second.keys[spec]->Decipher(Mechanism::RsaRaw, "", input, out))
            return Exception(kSystem, kCryptographic);
        return ByteArrayAnswer(out);
    };
    m[0x279C] = [](State& s, Arguments& a)
    {
        const auto found = s.containers.find(a.Byte());
        const uint8_t property = a.Byte();
        a.Byte();
        if (found == s.containers.end())
            return Exception(kSystem, kArgument);
        if (property == 1)
            return ByteArrayAnswer({found->second.role});
        // Two flags, that of specification 2 first: a container whose only generated key has
        // specification 1 answers 00 01. A specification without an entry reads as false.
        if (property == 0x80)
        {
            std::map<uint8_t, bool>& made = found->second.madeOnCard;
            return ByteArrayAnswer(
                {static_cast<uint8_t>(made[2] ? 1 : 0), static_cast<uint8_t>(made[1] ? 1 : 0)});
        }
        return Exception(kSystem, kNotSupported);
    };
    m[0x98D1] = [](State& s, Arguments& a)
    {
        const auto found = s.containers.find(a.Byte());
        const uint8_t property = a.Byte();
        const Bytes value = a.Array();
        a.Byte();
        // Property 1, the role that guards the keys, is the one property that can be set, and its
        // value is a single byte.
        if (found == s.containers.end() || property != 1 || value.size() != 1)
            return Exception(kSystem, kArgument);
        if (!AnyPinVerified(s) && !Verified(s, kAdminRole))
            return Denied();
        found->second.role = value[0];
        return Void();
    };
    // ---- The card's properties and figures.
    m[0x8187] = [](State& s, Arguments& a)
    {
        const auto found = s.cardProperties.find(a.Byte());
        a.Byte();
        if (found == s.cardProperties.end())
            return Exception(kSystem, kNotSupported);
        return ByteArrayAnswer(found->second);
    };
    // Sets a card property for the administrator. A property without an entry is added, after
    // which 8187 can read it.
    m[0xB0E4] = [](State& s, Arguments& a)
    {
        const uint8_t property = a.Byte();
        const Bytes value = a.Array();
        a.Byte();
        if (!Verified(s, kAdminRole))
            return Denied();
        s.cardProperties[property] = value;
        return Void();
    };
    // Answers three figures: the containers in use, the most the card allows and its free bytes. A
    // container without keys does not count as used.
    m[0x00E5] = [](State& s, Arguments&)
    {
        uint32_t used = 0;
        for (const auto& entry : s.containers)
            used += entry.second.keys.empty() ? 0 : 1;
        return IntegerArrayAnswer({used, s.maxContainers, s.freeBytes});
    };
    m[0x5EE4] = [](State& s, Arguments&) {
        return IntegerArrayAnswer({s.keySizes[0], s.keySizes[1], s.keySizes[2], s.keySizes[3]});
    };
    m[0xDEEC] = [](State& s, Arguments&) { return TextAnswer(s.version); };
    // Nothing is collected; the call is counted in the shared state, where a test can look.
    m[0x3D38] = [](State& s, Arguments&)
    {
        ++s.garbageCollections;
        return Void();
    };
    // ---- Files.
    m[0xBEF1] = [](State& s, Arguments& a)
    {
        const std::string path = a.Text();
        const Bytes access = a.Array();
        const int32_t size = a.Integer();
        // The three access bytes go to the file as they come, in the order that Permits reads. A
        // negative size is refused before it is converted to an unsigned one.
        if (access.size() != 3 || size < 0)
            return Exception(kSystem, kArgument);
        if (!DirectoryExists(s, DirectoryOf(path)))
            return Exception(kSystemIo, kDirectoryNotFound);
        // An existing file is not replaced; its content changes through method F20E.
        if (s.files.count(path) != 0)
            return Exception(kSystemIo, kIo);
        if (!Verified(s, kUserRole) && !Verified(s, kAdminRole))
            return Denied();
        CardFile& file = s.files[path];
        std::copy(access.begin(), access.end(), file.access);
        // A new file has its full size at once, filled with zeros.
        file.content.assign(static_cast<size_t>(size), 0x00);
        return Void();
    };
    m[0xACE9] = [](State& s, Arguments& a)
    {
        const std::string path = a.Text();
        const Bytes access = a.Array();
        // Directories exist below the root only, so a name with a backslash is refused.
        if (access.size() != 3 || path.empty() || path.find('\\') != std::string::npos)
            return Exception(kSystem, kArgument);
        if (s.directories.count(path) != 0)
            return Exception(kSystemIo, kIo);
        if (!Verified(s, kAdminRole) && !Verified(s, kUserRole))
            return Denied();
        std::copy(access.begin(), access.end(), s.directories[path].access);
        return Void();
    };
    m[0xF20E] = [](State& s, Arguments& a)
    {
        const std::string path = a.Text();
        const Bytes data = a.Array();
        const auto found = s.files.find(path);
        if (found == s.files.end())
            return Exception(kSystemIo, kFileNotFound);
        if (!Permits(s, found->second, 0x02))
            return Denied();
        // The content is replaced as a whole, so the file takes the length of the new data,
        // shorter or longer than before.
        found->second.content = data;
        return Void();
    };
    m[0x744C] = [](State& s, Arguments& a)
    {
        const std::string path = a.Text();
        const int32_t most = a.Integer();
        const auto found = s.files.find(path);
        if (found == s.files.end())
            return Exception(kSystemIo, kFileNotFound);
        if (!Permits(s, found->second, 0x04))
            return Denied();
        Bytes content = found->second.content;
        // A limit of 0 or less means the whole file. With a limit of 10 a file of 16 bytes gives
        // its first 10.
        if (most > 0 && content.size() > static_cast<size_t>(most))
            content.resize(static_cast<size_t>(most));
        return ByteArrayAnswer(content);
    };
    m[0x6E2B] = [](State& s, Arguments& a)
    {
        const auto found = s.files.find(a.Text());
        if (found == s.files.end())
            return Exception(kSystemIo, kFileNotFound);
        // Deleting needs the same right as writing.
        if (!Permits(s, found->second, 0x02))
            return Denied();
        s.files.erase(found);
        return Void();
    };
    m[0x9135] = [](State& s, Arguments& a)
    {
        const std::string path = a.Text();
        if (s.directories.count(path) == 0)
            return Exception(kSystemIo, kDirectoryNotFound);
        // A directory must be empty before it goes, otherwise its files would keep paths below a
        // directory that no longer exists.
        for (const auto& entry : s.files)
            if (DirectoryOf(entry.first) == path)
                return Exception(kSystemIo, kIo);
        if (!Verified(s, kAdminRole) && !Verified(s, kUserRole))
            return Denied();
        s.directories.erase(path);
        return Void();
    };
    // Lists the names in a directory without their path. Null and the empty text both mean the
    // root, where the directories come first and the files after them.
    m[0xE72B] = [](State& s, Arguments& a)
    {
        bool null = false;
        const std::string directory = a.Text(&null);
        if (!null && !DirectoryExists(s, directory))
            return Exception(kSystemIo, kDirectoryNotFound);
        std::vector<std::string> names;
        if (null || directory.empty())
            for (const auto& entry : s.directories)
                names.push_back(entry.first);
        for (const auto& entry : s.files)
            if (DirectoryOf(entry.first) == (null ? std::string() : directory))
                names.push_back(entry.first.substr(entry.first.rfind('\\') + 1));
        return TextArrayAnswer(names);
    };
    return m;
}

// One whole call frame: the answer of its method.
Bytes Call(State& state, const Bytes& frame)
{
    // Built on the first call and then shared by the cards in the process. This works because the
    // methods hold no state of their own and get the card's as an argument.
    static const std::map<uint16_t, Method> methods = Methods();
    // The fixed offsets need a frame that FrameHeaderValid has accepted, which guarantees at least
    // 18 bytes.
    const uint16_t id = static_cast<uint16_t>(frame[10] << 8 | frame[11]);
    const Bytes arguments(frame.begin() + 18, frame.end());
    const auto method = methods.find(id);
    if (method == methods.end())
        return Exception(kSystem, kMissingMethod);
    Arguments reader{arguments};
    Bytes answer = method->second(state, reader);
    // Arguments that do not match the method's parameters.
    if (!reader.Complete())
        return Exception(kSystem, kArgument);
    return answer;
}

// The fixed part of a frame: method call, object reference, the service
// name.
bool FrameHeaderValid(const Bytes& frame)
{
    // The size is tested first, as the comparisons after it read up to byte 17. The method id at
    // 10 and 11 is not looked at, so an unknown one gets an exception from Call instead of an
    // error status.
    return frame.size() >= 18 && frame[0] == 0xD8 &&
           std::equal(kObjectReference.begin(), kObjectReference.end(), frame.begin() + 1) &&
           frame[12] == 0x00 && frame[13] == 0x04 &&
           std::equal(kServiceName.begin(), kServiceName.end(), frame.begin() + 14);
}

uint32_t Number4(const Bytes& data, size_t at)
{
    // The caller makes sure that four bytes follow the position. The casts keep a first byte of 80
    // or more from being shifted into the sign bit of an int.
    return static_cast<uint32_t>(data[at]) << 24 | static_cast<uint32_t>(data[at + 1]) << 16 |
           static_cast<uint32_t>(data[at + 2]) << 8 | data[at + 3];
}

// 80 C2 00 00: a whole frame, or a piece of a long one.  A piece that does
// not fit the frame being assembled ends the assembly.
Handler InvokeHandler(const StatePtr& state)
{
    // The handler shares ownership of the state, so it stays alive with the personality and is the
    // same one a test holds.
    return [state](Card& card, const CommandApdu& command) -> ResponseApdu
    {
        State& s = *state;
        const Bytes& data = command.data;
        if (command.p1 != 0 || command.p2 != 0)
            return card.Sw().wrongP1P2;
        // The two FF bytes mark a piece. They cannot be taken for a whole frame, whose object
        // reference starts with 00.
        if (data.size() >= 11 && data[0] == 0xD8 && data[1] == 0xFF && data[2] == 0xFF)
        {
            // The first number is the total count in the opening piece and an offset in later
            // ones. For 300 argument bytes the opening piece might carry (300, 200) with 18 + 200
            // bytes, and the next (200, 100) with 100 bytes.
            const uint32_t first = Number4(data, 3);
            const uint32_t second = Number4(data, 7);
            const Bytes piece(data.begin() + 11, data.end());
            if (!s.assembling)
            {
                // The first piece: the argument count in all, the argument
                // bytes it carries after the frame's fixed part.
                if (first > kMaxArguments || piece.size() < 18 || piece.size() - 18 != second ||
                    second > first || !FrameHeaderValid(piece))
                    return card.Sw().wrongData;
                s.assembling = true;
                s.frameHeader.assign(piece.begin(), piece.begin() + 18);
                // Sized for the whole call at once, so later pieces may come in any order and are
                // copied to their offset.
                s.pieces.assign(first, 0x00);
                s.received.clear();
                std::copy(piece.begin() + 18, piece.end(), s.pieces.begin());
                if (second != 0)
                    s.received[0] = second;
            }
            else
            {
                // The sum is formed in 64 bits, as an offset near FF FF FF FF would wrap in 32
                // bits and seem to fit.
                if (piece.size() != second || static_cast<uint64_t>(first) + second > s.pieces.size())
                {
                    s.assembling = false;
                    return card.Sw().wrongData;
                }
                std::copy(piece.begin(), piece.end(), s.pieces.begin() + first);
                s.received[first] = second;
            }
            // Complete when the pieces cover the arguments without a gap.
            uint64_t covered = 0;
            // One pass is enough because the offsets come in ascending order. Pieces (0, 200) and
            // (250, 50) leave covered at 200, since 250 lies beyond it; a later (200, 50) closes
            // the gap and brings it to 300.
            for (const auto& [offset, length] : s.received)
                if (offset <= covered)
                    covered = std::max<uint64_t>(covered, offset + length);
            // A bare 9000 accepts the piece and leaves the call open. A call without arguments has
            // nothing to cover and runs with its first piece.
            if (covered < s.pieces.size())
                return ResponseApdu(0x9000);
            s.assembling = false;
            // Exceptions of a method travel as data under 9000 too; the status word says just that
            // the frame was accepted.
            return ResponseApdu(Call(s, Concat(s.frameHeader, s.pieces)), 0x9000);
        }
        // A whole frame drops a half-assembled one, so pieces sent later start over.
        s.assembling = false;
        if (!FrameHeaderValid(data))
            return card.Sw().wrongData;
        return ResponseApdu(Call(s, data), 0x9000);
    };
}

// The role of a PIN-pad command's P2.
uint8_t RoleOfReference(uint8_t p2)
{
    static const uint8_t kRoles[] = {0, kUserRole, kAdminRole, kPinRole, kPinRole8, kPinRole16};
    // The table is indexed by P2, and sizeof equals its number of entries because they are single
    // bytes. A P2 past its end gives 0, which the caller looks up like any other role.
    return p2 < sizeof kRoles ? kRoles[p2] : 0;
}

// A PIN as the pad sends it: padded with FF to 8 bytes.
Bytes Unpadded(const Bytes& block)
{
    Bytes pin = block;
    // The PIN 1234 comes as 31 32 33 34 FF FF FF FF and leaves four bytes. A block of FF alone
    // becomes an empty PIN.
    while (!pin.empty() && pin.back() == 0xFF)
        pin.pop_back();
    return pin;
}

// 00 20 00 P2 (the PIN) and 00 24 00 P2 (old and new PIN) of a PIN pad;
// the administrator key is no PIN.
Handler PinPadHandler(const StatePtr& state, bool change)
{
    return [state, change](Card& card, const CommandApdu& command) -> ResponseApdu
    {
        // Works on the same roles as the call frames, so a PIN verified at the pad opens the
        // methods that ask for it, and wrong entries on both ways share one counter.
        State& s = *state;
        const uint8_t role = RoleOfReference(command.p2);
        const auto found = s.roles.find(role);
        if (command.p1 != 0 || found == s.roles.end() || role == kAdminRole)
            return card.Sw().referenceNotFound;
        // A wrong length is refused before the comparison and costs no try.
        if (command.data.size() != (change ? 16u : 8u))
            return card.Sw().wrongLength;
        Role& r = found->second;
        if (r.tries == 0)
            return card.Sw().blocked;
        const Bytes pin = Unpadded(Bytes(command.data.begin(), command.data.begin() + 8));
        if (pin != r.value)
        {
            --r.tries;
            r.verified = false;
            // The tries left go into the low bits of the counter status word.
            return ResponseApdu(static_cast<uint16_t>(card.Sw().counter | r.tries));
        }
        r.tries = r.maxTries;
        r.verified = true;
        // Stored without the padding, as VerifyRole compares the bytes as they are. The role stays
        // verified after the change.
        if (change)
            r.value = Unpadded(Bytes(command.data.begin() + 8, command.data.end()));
        return ResponseApdu(0x9000);
    };
}

} // namespace dotnet_card

using dotnet_card::InvokeHandler;
using dotnet_card::Put;
using dotnet_card::Typed;

namespace dotnet
{

Bytes AdminKey()
{
    // Three parts of 8 bytes make 24, so AdminResponse uses the key as it stands for three-key
    // triple DES.
    return FromHex("0011223344556677 8899AABBCCDDEEFF 1021324354657687");
}

Bytes AdminResponse(const Bytes& key, const Bytes& challenge)
{
    // One block more than the challenge, which leaves OpenSSL room whatever it writes at the end.
    Bytes out(challenge.size() + 8);
    int length = 0;
    int final = 0;
    if (key.size() != 8 && key.size() != 16 && key.size() != 24)
        return {};
    // Single DES is triple DES with three equal keys (OpenSSL's default
    // provider has no single DES).
    const Bytes des = key.size() == 8 ? Concat(Concat(key, key), key) : key;
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    const EVP_CIPHER* cipher = key.size() == 16 ? EVP_des_ede_ecb() : EVP_des_ede3_ecb();
    EVP_EncryptInit_ex(context, cipher, nullptr, des.data(), nullptr);
    // Without this the final step would append a padding block, and the 8-byte challenge would
    // give 16 bytes instead of 8.
    EVP_CIPHER_CTX_set_padding(context, 0);
    EVP_EncryptUpdate(context, out.data(), &length, challenge.data(), static_cast<int>(challenge.size()));
    EVP_EncryptFinal_ex(context, out.data() + length, &final);
    EVP_CIPHER_CTX_free(context);
    out.resize(static_cast<size_t>(length + final));
    return out;
}

// The key of a secured PIN change: SHA-1 of the PIN and four zero bytes,
// a triple-DES key.
Bytes SessionKey(const Bytes& pin)
{
    // SHA-1 fills the first 20 bytes, and the last four keep the zeros set here.
    Bytes key(24, 0x00);
    unsigned length = 0;
    EVP_Digest(pin.data(), pin.size(), key.data(), &length, EVP_sha1(), nullptr);
    return key;
}

// Used in both directions: 5177 encrypts the random value with it and 9967 decrypts the new PIN.
// Padding is off, so the data must be whole blocks of 8 bytes; otherwise the final step fails and
// the result is empty.
Bytes SessionCipher(const Bytes& pin, const Bytes& data, bool encrypt)
{
    const Bytes key = SessionKey(pin);
    Bytes out(data.size() + 8);
    int length = 0;
    int final = 0;
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(context, EVP_des_ede3_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(context, 0);
    const bool ok =
        EVP_CipherUpdate(context, out.data(), &length, data.data(), static_cast<int>(data.size())) == 1 &&
        EVP_CipherFinal_ex(context, out.data() + length, &final) == 1;
    EVP_CIPHER_CTX_free(context);
    if (!ok)
        return {};
    out.resize(static_cast<size_t>(length + final));
    return out;
}

// The 20 bytes by which the caller of 9967 shows the old PIN: SHA-1 over the random value followed
// by the PIN, in this order.
Bytes SessionValue(const Bytes& random, const Bytes& pin)
{
    Bytes out(20);
    unsigned length = 0;
    const Bytes joined = Concat(random, pin);
    EVP_Digest(joined.data(), joined.size(), out.data(), &length, EVP_sha1(), nullptr);
    return out;
}

Bytes CompressedFile(const Bytes& content)
{
    // The bound is the largest size the stream can take. compress2 replaces it with the real
    // length, to which the buffer is cut afterwards.
    uLongf length = compressBound(static_cast<uLong>(content.size()));
    Bytes stream(length);
    // The header has two bytes for the size, so longer content gives an empty result, as a failed
    // compression does.
    if (content.size() > 0xFFFF ||
        compress2(stream.data(), &length, content.data(), content.size(), 9) != Z_OK)
        return {};
    stream.resize(length);
    // The size of the uncompressed content is written low byte first, unlike the numbers of the
    // call frames: 300 bytes give 01 00 2C 01 before the stream.
    return Concat(
        {0x01, 0x00, static_cast<uint8_t>(content.size()), static_cast<uint8_t>(content.size() >> 8)},
        stream);
}

Bytes Exception(uint32_t ns, uint16_t id)
{
    Bytes out{0x00};
    Put(out, ns, 3);
    Put(out, id, 2);
    return out;
}

// A four-byte count precedes the bytes, the same form that Array reads in a call: an 8-byte
// challenge follows its type as 00 00 00 08 and the eight bytes.
Bytes ByteArrayAnswer(const Bytes& bytes)
{
    Bytes out = Typed(0x45A3);
    Put(out, bytes.size(), 4);
    return Concat(out, bytes);
}

Bytes IntegerAnswer(int32_t value)
{
    Bytes out = Typed(0x61C0);
    // The cast keeps the bit pattern, so -1 is written as FF FF FF FF.
    Put(out, static_cast<uint32_t>(value), 4);
    return out;
}

Bytes IntegerArrayAnswer(const std::vector<uint32_t>& values)
{
    Bytes out = Typed(0x61C1);
    Put(out, values.size(), 4);
    for (uint32_t value : values)
        Put(out, value, 4);
    return out;
}

// Text has a two-byte length here, as in the arguments, where byte arrays use four.
Bytes TextAnswer(const std::string& text)
{
    Bytes out = Typed(0x1127);
    Put(out, text.size(), 2);
    return Concat(out, Bytes(text.begin(), text.end()));
}

Bytes TextArrayAnswer(const std::vector<std::string>& texts)
{
    // The count of texts takes four bytes, while the length before each text takes two.
    Bytes out = Typed(0x1128);
    Put(out, texts.size(), 4);
    for (const std::string& text : texts)
    {
        Put(out, text.size(), 2);
        out.insert(out.end(), text.begin(), text.end());
    }
    return out;
}

} // namespace dotnet

// Makes the personality and the state its handlers share. Roles and files are not set here:
// MakeDotNetCard fills them in. A row other than 1 gives the first card.
DotNetPersonality DotNetCard(int atrRow)
{
    DotNetPersonality out;
    out.state = std::make_shared<dotnet::State>();
    Personality& p = out.personality;
    p.name = atrRow == 1 ? "dotnet-2" : "dotnet";
    // T=0 only (no TD1), as the family's ATRs.
    p.atr = atrRow == 1 ? FromHex("3B17965665786C6F3031") : FromHex("3B1696417374726964");
    p.protocol = 0;
    p.cla = 0x00;
    p.otherCla = 0x80;
    // Long calls use the pieces of InvokeHandler instead of command chaining.
    p.chaining = false;
    // Call frames arrive in class 80 and the PIN-pad commands in class 00, so they are registered
    // in different tables.
    p.otherClassHandlers[0xC2] = InvokeHandler(out.state);
    p.handlers[0x20] = dotnet_card::PinPadHandler(out.state, false);
    p.handlers[0x24] = dotnet_card::PinPadHandler(out.state, true);
    // SELECT by name of the service (before a PIN-pad command).
    p.handlers[0xA4] = [](Card& card, const CommandApdu& command) -> ResponseApdu
    {
        // The name must match in full; a selection by file id or by part of the name finds
        // nothing.
        if (command.p1 == 0x04 && command.data == dotnet_card::kServiceName)
            return ResponseApdu(0x9000);
        return card.Sw().fileNotFound;
    };
    return out;
}

// For an unknown name the result is false and *out keeps what it held.
bool DotNetCardByName(const std::string& name, DotNetPersonality* out)
{
    if (name == "dotnet")
        *out = DotNetCard(0);
    else if (name == "dotnet-2")
        *out = DotNetCard(1);
    else
        return false;
    return true;
}

std::unique_ptr<Card> MakeDotNetCard(const DotNetPersonality& personality)
{
    using namespace dotnet;
    // The personality is const but the state behind its pointer is not: the card's contents are
    // written where the handlers see them. Cards made from one personality therefore share roles,
    // files and keys.
    State& s = *personality.state;
    s.roles[kUserRole] = Role{Bytes(kUserPin, kUserPin + 4), kUserTries, kUserTries, false};
    s.roles[kAdminRole] = Role{AdminKey(), 5, 5, false};
    s.roles[kPinRole] = Role{Bytes(kPinRoleValue, kPinRoleValue + 4), 3, 3, false};
    s.roles[kPinRole8] = Role{Bytes(kPinRole8Value, kPinRole8Value + 4), 3, 3, false};
    s.roles[kPinRole16] = Role{Bytes(kPinRole16Value, kPinRole16Value + 6), 3, 3, false};
    // Naming the key creates the entry; cmapfile below needs its directory to be there.
    s.directories["mscp"];
    CardFile cardId;
    // Ten digits as length-prefixed BCD: the count 10 in BCD, the digits.
    cardId.content = FromHex("10 12 34 56 78 90 FF FF FF FF FF FF FF FF FF FF");
    // The 04 is the read right, in the place of the user role.
    cardId.access[1] = 0x04;
    s.files["cardid"] = cardId;
    CardFile cache;
    cache.content = Bytes(6, 0x00);
    s.files["cardcf"] = cache;
    CardFile map;
    map.content = Bytes(86, 0x00);
    s.files["mscp\\cmapfile"] = map;
    s.cardProperties[6] = FromHex("0102030405060708090A FFFF");
    return std::make_unique<Card>(personality.personality);
}

// Applies an image line by line to the state, on top of what it holds. Run it after
// MakeDotNetCard, which would otherwise overwrite entries of the same name. The error pointer must
// be valid, since failures are written through it.
bool LoadDotNetImage(dotnet::State& state, const std::string& file, std::string* error)
{
    std::ifstream in(file);
    if (!in)
    {
        *error = "cannot open " + file;
        return false;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line))
    {
        ++number;
        std::istringstream words(line);
        std::string kind;
        // Blank lines and comments are skipped, but they have been counted, so the number in an
        // error message is that of the file.
        if (!(words >> kind) || kind[0] == '#')
            continue;
        bool ok = true;
        if (kind == "version")
            ok = static_cast<bool>(words >> state.version);
        else if (kind == "free")
            ok = static_cast<bool>(words >> state.maxContainers >> state.freeBytes);
        else if (kind == "dir")
        {
            std::string name;
            ok = static_cast<bool>(words >> name);
            if (ok)
                state.directories[name];
        }
        else if (kind == "delete")
        {
            std::string name;
            ok = static_cast<bool>(words >> name);
            if (ok)
                state.files.erase(name);
        }
        else if (kind == "file")
        {
            std::string name, hex, access;
            ok = static_cast<bool>(words >> name >> hex);
            if (ok)
            {
                dotnet::CardFile content;
                // A lone "-" stands for an empty file, since an empty field could not be told from
                // a missing one.
                content.content = FromHex(hex == "-" ? "" : hex);
                // The access bytes are optional, but when given there must be exactly three:
                // 000400 lets a verified user read.
                if (words >> access)
                {
                    const Bytes rights = FromHex(access);
                    ok = rights.size() == 3;
                    if (ok)
                        std::copy(rights.begin(), rights.end(), content.access);
                }
                state.files[name] = content;
            }
        }
        else
            ok = false;
        // Loading stops at the first bad line, and the changes made by the lines before it remain
        // in the state.
        if (!ok)
        {
            *error = file + ":" + std::to_string(number) + ": cannot read \"" + line + "\"";
            return false;
        }
    }
    return true;
}

} // namespace cardsim
