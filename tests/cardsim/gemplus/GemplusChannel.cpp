// The card side of the family's secure-messaging channel (see
// GemplusCards.h), written from the family's description of its two
// handshakes and ISO 7816-4 secure messaging; the cryptography is OpenSSL's.
#include "cardsim/IsoCommands.h"
#include "cardsim/gemplus/GemplusCards.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

namespace cardsim
{
namespace
{

using StatePtr = std::shared_ptr<gemplus::State>;

// A missing 8E answers 6987; objects that do not parse, a wrong MAC or bad cryptogram padding
// answer 6988. 6982 is for a handshake step that came unwrapped or before the step it depends on.
constexpr uint16_t kSmObjectsMissing = 0x6987;
constexpr uint16_t kSmObjectsIncorrect = 0x6988;
constexpr uint16_t kSmNotSatisfied = 0x6982;

Bytes Random(size_t n)
{
    Bytes out(n);
    RAND_bytes(out.data(), static_cast<int>(n));
    return out;
}

// There is no range check: from + count must not pass the end of bytes, so the length has to be
// settled before the call.
Bytes Slice(const Bytes& bytes, size_t from, size_t count)
{
    return Bytes(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(from + count));
}

// One block or a CBC run of a cipher: "DES-EDE" / "DES-EDE-CBC" (16-byte
// keys), "AES-128-ECB" / "AES-128-CBC"; no padding.
Bytes Cipher(const char* name, const Bytes& key, const Bytes& iv, const Bytes& in, bool encrypt)
{
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // With padding switched off below, the input must be whole blocks and the output is exactly as
    // long; the extra 32 bytes are only working room that the resize drops.
    Bytes out(in.size() + 32);
    int n = 0;
    int tail = 0;
    // ECB callers pass an empty iv, which becomes a null pointer here.
    EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_CipherFinal_ex(ctx, out.data() + n, &tail);
    out.resize(static_cast<size_t>(n + tail));
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    return out;
}

Bytes Pad(Bytes data, size_t block)
{
    // The 80 goes in even when the data already fills its blocks, so the padding can be removed
    // without doubt: with block 8, 3 bytes grow to 8, but 8 bytes grow to 16.
    data.push_back(0x80);
    while (data.size() % block != 0)
        data.push_back(0x00);
    return data;
}

// ISO/IEC 9797-1 MAC algorithm 3 with DES, or AES-CMAC, of a padded
// message (the counter in front).
Bytes Mac(const gemplus::Channel& channel, const Bytes& key, const Bytes& counter, const Bytes& data)
{
    // The counter is one block long in each scheme (8 or 16 bytes), so it fills the first block of
    // the message. The block size also picks the algorithm below.
    const Bytes message = Pad(Concat(counter, data), channel.block);
    if (channel.block == 8)
    {
        // Single DES as two-key triple DES with both halves equal (the
        // default provider has no single DES).
        const Bytes k1 = Concat(Slice(key, 0, 8), Slice(key, 0, 8));
        const Bytes k2 = Concat(Slice(key, 8, 8), Slice(key, 8, 8));
        // The chain runs over the whole message under the first key half, but only its last block
        // goes on: deciphered under the second half, then enciphered again under the first.
        const Bytes chained = Cipher("DES-EDE-CBC", k1, Bytes(8, 0), message, true);
        Bytes last = Slice(chained, chained.size() - 8, 8);
        last = Cipher("DES-EDE", k2, {}, last, false);
        return Cipher("DES-EDE", k1, {}, last, true);
    }
    return AesCmac(key, message);
}

// The session cipher: triple-DES CBC with a zero IV, or AES-CBC whose IV
// is the counter enciphered.
Bytes SessionCipher(const gemplus::Channel& channel, const Bytes& in, bool encrypt)
{
    if (channel.block == 8)
        return Cipher("DES-EDE-CBC", channel.encKey, Bytes(8, 0), in, encrypt);
    // The IV follows the counter, so Increment must run before this call. Unwrap and Wrap both do
    // that, which gives a command and its answer different IVs.
    const Bytes iv = Cipher("AES-128-ECB", channel.encKey, {}, channel.ssc, true);
    return Cipher("AES-128-CBC", channel.encKey, iv, in, encrypt);
}

void Increment(Bytes& counter)
{
    // The counter is big-endian: 00 FF turns its last byte to 00, carries on, and stops at 01 00.
    // All FF wraps round to all zero.
    for (size_t i = counter.size(); i-- > 0;)
        if (++counter[i] != 0)
            break;
}

// The first 16 bytes of H(secret || 00 00 00 counter).
Bytes SessionKey(const Bytes& secret, uint8_t counter, bool sha256)
{
    const Bytes input = Concat(secret, {0x00, 0x00, 0x00, counter});
    // The buffer is sized for SHA-256. SHA-1 fills only the first 20 bytes, and the cut to 16
    // keeps digest bytes in both cases.
    Bytes digest(32);
    if (sha256)
        SHA256(input.data(), input.size(), digest.data());
    else
        SHA1(input.data(), input.size(), digest.data());
    digest.resize(16);
    return digest;
}

// Both handshakes end here. Counter 1 derives the encryption key and counter 2 the MAC key, and ec
// sets the block size by which Mac and SessionCipher later choose their algorithms. The selections
// of an earlier session are cleared, so the certificate steps must be run again. The send counter
// is not set here: each caller must set channel.ssc afterwards.
void StartSession(gemplus::Channel& channel, const Bytes& secret, bool ec)
{
    channel.encKey = SessionKey(secret, 1, ec);
    channel.macKey = SessionKey(secret, 2, ec);
    channel.block = ec ? 16 : 8;
    channel.active = true;
    channel.caSelected = false;
    channel.terminalSelected = false;
    channel.terminalAuthenticated = false;
    channel.authKeySelected = false;
}

// A TLV walk of one level; false when a length runs past the bytes.
struct Object
{
    unsigned tag;
    // Offset of the tag in the bytes walked. It lets a caller cut out objects as they were
    // received, tag and length included, which is what MACs and signatures cover.
    size_t start;
    Bytes value;
};
// ReadTlv moves at past each object. Empty data succeeds with no objects; after a failure out may
// still hold the objects read before the bad one.
bool Objects(const Bytes& data, std::vector<Object>& out)
{
    size_t at = 0;
    while (at < data.size())
    {
        const size_t start = at;
        Object object{0, start, {}};
        if (!ReadTlv(data, at, object.tag, object.value))
            return false;
        out.push_back(std::move(object));
    }
    return true;
}

// The first match wins when a tag is repeated. The pointer leads into the vector, so it holds only
// while that vector lives unchanged.
const Object* Find(const std::vector<Object>& objects, unsigned tag)
{
    for (const Object& object : objects)
        if (object.tag == tag)
            return &object;
    return nullptr;
}

// ---- Curves and signatures --------------------------------------------------------------

// p, a, b, 04 Gx Gy, order of P-256, each in 32 bytes.
Bytes CurveParameters()
{
    // The result is 3 * 32 + 65 + 32 = 193 bytes. Both EC authentication messages end with it, so
    // the two sides must agree on this exact order and width.
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    BIGNUM* p = BN_new();
    BIGNUM* a = BN_new();
    BIGNUM* b = BN_new();
    EC_GROUP_get_curve(group, p, a, b, nullptr);
    Bytes out;
    for (const BIGNUM* number :
         {static_cast<const BIGNUM*>(p), static_cast<const BIGNUM*>(a), static_cast<const BIGNUM*>(b)})
    {
        Bytes field(32);
        // Padding on the left keeps each field at 32 bytes even when the number has leading zeros.
        BN_bn2binpad(number, field.data(), 32);
        out = Concat(out, field);
    }
    Bytes generator(65);
    EC_POINT_point2oct(group, EC_GROUP_get0_generator(group), POINT_CONVERSION_UNCOMPRESSED, generator.data(),
                       generator.size(), nullptr);
    out = Concat(out, generator);
    Bytes order(32);
    BN_bn2binpad(EC_GROUP_get0_order(group), order.data(), 32);
    out = Concat(out, order);
    BN_free(p);
    BN_free(a);
    BN_free(b);
    EC_GROUP_free(group);
    return out;
}

// Returns null when OpenSSL refuses the point; VerifyRaw treats a null key as a failed check. The
// caller frees the key.
EVP_PKEY* PublicKeyOf(const Bytes& point)
{
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
    OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    // The conversion copies the pushed values, so the builder can be freed before the parameters
    // are used.
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
    OSSL_PARAM_BLD_free(build);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    if (EVP_PKEY_fromdata_init(ctx) <= 0 || EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) <= 0)
        key = nullptr;
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    return key;
}

// ECDSA with SHA-256: r || s of 32 bytes each.
bool VerifyRaw(EVP_PKEY* key, const Bytes& message, const Bytes& signature)
{
    // OpenSSL verifies ECDSA signatures in DER form, so the two 32-byte halves are rebuilt into a
    // DER structure first. Any other length fails at once.
    if (key == nullptr || signature.size() != 64)
        return false;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // ECDSA_SIG_set0 takes ownership of both numbers, so freeing sig frees them too.
    ECDSA_SIG_set0(sig, BN_bin2bn(signature.data(), 32, nullptr),
                   BN_bin2bn(signature.data() + 32, 32, nullptr));
    // A null pointer makes i2d_ECDSA_SIG allocate the buffer, which is why OPENSSL_free is needed
    // below.
    unsigned char* der = nullptr;
    const int derLength = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Only a result of 1 means a valid signature; a mismatch (0) and an error (negative) both
    // count as false.
    const bool good =
        EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) > 0 &&
        EVP_DigestVerify(ctx, der, static_cast<size_t>(derLength), message.data(), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    OPENSSL_free(der);
    return good;
}

Bytes SignRaw(const Key& key, const Bytes& message)
{
    // The message is hashed here and Key::Sign gets the digest, matching VerifyRaw, which hashes
    // the message itself.
    Bytes hash(32);
    SHA256(message.data(), message.size(), hash.data());
    Bytes signature;
    key.Sign(Mechanism::Ecdsa, "", hash, signature);
    return signature;
}

// ---- Wrapping ----------------------------------------------------------------------------

// A wrapped command: the MAC over the counter, the header block and the
// objects before 8E; the cryptogram deciphered; 97 gives Ne.
uint16_t Unwrap(Card&, CommandApdu& command, gemplus::State& state)
{
    // The command is rewritten in place and 0 means accepted; any other value is the status word
    // of the refusal.
    gemplus::Channel& channel = state.channel;
    if (!channel.active)
        return 0x6882;
    std::vector<Object> objects;
    if (!Objects(command.data, objects))
        return kSmObjectsIncorrect;
    const Object* mac = Find(objects, 0x8E);
    if (mac == nullptr)
        return kSmObjectsMissing;
    // The counter moves once the objects parse and an 8E is present, but before the MAC is
    // compared. A malformed command therefore leaves it alone, while one with a wrong MAC has used
    // up a value.
    Increment(channel.ssc);
    // The MAC covers the class byte with the chaining bit 10 cleared and the bits 0C set, so 1C
    // counts as 0C. The 80 and the zeros fill the header to one block: three zeros for block 8,
    // eleven for block 16.
    Bytes header = {static_cast<uint8_t>((command.cla & ~0x10) | 0x0C), command.ins, command.p1, command.p2,
                    0x80};
    header.resize(channel.block, 0x00);
    // The objects are taken as received, with tags and lengths, up to the tag of 8E; Mac adds the
    // counter in front and the padding behind.
    const Bytes covered = Concat(header, Slice(command.data, 0, mac->start));
    if (Mac(channel, channel.macKey, channel.ssc, covered) != mac->value)
        return kSmObjectsIncorrect;
    Bytes plain;
    // An 87 is preferred to an 85. The difference is the leading padding indicator 01, which only
    // 87 carries; after that both are deciphered and unpadded alike.
    const Object* cryptogram = Find(objects, 0x87);
    if (cryptogram == nullptr)
        cryptogram = Find(objects, 0x85);
    if (cryptogram != nullptr)
    {
        Bytes body = cryptogram->value;
        if (cryptogram->tag == 0x87)
        {
            if (body.empty() || body[0] != 0x01)
                return kSmObjectsIncorrect;
            body.erase(body.begin());
        }
        // SessionCipher removes no padding and works on whole blocks only, so the length must be
        // settled here.
        if (body.empty() || body.size() % channel.block != 0)
            return kSmObjectsIncorrect;
        plain = SessionCipher(channel, body, false);
        // Undoes Pad: 01 02 80 00 00 00 00 00 loses its zeros, then the 80, and leaves 01 02.
        // Zeros that belong to the data are kept because they stand before the 80.
        while (!plain.empty() && plain.back() == 0x00)
            plain.pop_back();
        if (plain.empty() || plain.back() != 0x80)
            return kSmObjectsIncorrect;
        plain.pop_back();
    }
    // The single byte 00 asks for 256 bytes. Without a 97 the command keeps the ne and hasLe it
    // came with.
    if (const Object* le = Find(objects, 0x97))
    {
        if (le->value.size() != 1)
            return kSmObjectsIncorrect;
        command.ne = le->value[0] == 0 ? 256 : le->value[0];
        command.hasLe = true;
    }
    // Handlers see plain data from here on, empty if there was no cryptogram. The class byte is
    // left as it came, and the handshake handlers read its 0C bits to tell that the command was
    // wrapped.
    command.data = plain;
    channel.lastPlainData = plain;
    ++channel.securedCommands;
    return 0;
}

// The answer: 87 01 cryptogram when there is data, 99 the status word, 8E
// the MAC under the next counter value.
ResponseApdu Wrap(const CommandApdu&, ResponseApdu answer, gemplus::State& state)
{
    gemplus::Channel& channel = state.channel;
    if (!channel.active)
        return answer;
    // The answer takes the value after the command's: with the counter at 1 after key agreement,
    // the first command is checked under 2 and its answer protected under 3.
    Increment(channel.ssc);
    Bytes objects;
    if (!answer.data.empty())
    {
        const Bytes cryptogram = SessionCipher(channel, Pad(answer.data, channel.block), true);
        objects = Tlv(0x87, Concat({0x01}, cryptogram));
    }
    // The handler's real status word travels in 99, where the MAC covers it; the outer status word
    // is 9000 even when the command failed.
    objects =
        Concat(objects, Tlv(0x99, {static_cast<uint8_t>(answer.sw >> 8), static_cast<uint8_t>(answer.sw)}));
    Bytes mac = Mac(channel, channel.macKey, channel.ssc, objects);
    // The bit is flipped after the right MAC was computed, so nothing else in the answer is
    // affected.
    if (channel.tamperAnswerMac)
        mac[0] ^= 0x01;
    if (!channel.omitAnswerMac)
        objects = Concat(objects, Tlv(0x8E, mac));
    if (channel.overlongStatusObject)
        objects = Concat(FromHex("99 7F 90 00"), objects);
    // The switch waits until this answer is enciphered and MACed under the old counter. The next
    // command then increments the new value before its MAC is checked.
    if (!channel.nextSsc.empty())
    {
        channel.ssc = channel.nextSsc;
        channel.nextSsc.clear();
    }
    return ResponseApdu(objects, 0x9000);
}

// ---- The handshakes ------------------------------------------------------------------------

// GET CHALLENGE (80 84 plain, 8C 84 wrapped): the card's 8 bytes.
ResponseApdu Challenge(Card& card, const CommandApdu& command, gemplus::State& state)
{
    if (command.p1 != 0 || command.p2 != 0)
        return card.Sw().wrongP1P2;
    const Bytes challenge = Random(command.ne == 0 ? 8 : command.ne);
    // Only an 8-byte challenge is kept for the handshakes. Another length is answered too, but
    // leaves an earlier stored challenge in place.
    if (challenge.size() == 8)
        state.channel.cardChallenge = challenge;
    return ResponseApdu(challenge);
}

// Each key is one 8-byte block enciphered twice, under the master key and under the master key
// with its halves exchanged, giving 16 bytes. The encryption key takes the CIN as it is, the MAC
// key the CIN with its bytes reversed. This needs a 16-byte master key and an 8-byte CIN.
void StaticKeys(const gemplus::State& state, Bytes& macKey, Bytes& encKey)
{
    const Bytes& m = state.channel.masterKey;
    const Bytes swapped = Concat(Slice(m, 8, 8), Slice(m, 0, 8));
    Bytes reversed = state.channel.cin;
    std::reverse(reversed.begin(), reversed.end());
    macKey = Concat(Cipher("DES-EDE", m, {}, reversed, true), Cipher("DES-EDE", swapped, {}, reversed, true));
    encKey = Concat(Cipher("DES-EDE", m, {}, state.channel.cin, true),
                    Cipher("DES-EDE", swapped, {}, state.channel.cin, true));
}

// EXTERNAL AUTHENTICATE 80 82 of the symmetric scheme: the host's block
// under the static keys; the card answers its own and the session starts.
ResponseApdu MutualAuthentication(Card& card, const CommandApdu& command, gemplus::State& state)
{
    gemplus::Channel& channel = state.channel;
    // The data is a 64-byte cryptogram followed by its 8-byte MAC.
    if (command.data.size() != 72)
        return card.Sw().wrongLength;
    // The host's block must repeat the card's challenge, so GET CHALLENGE for 8 bytes has to come
    // first.
    if (channel.cardChallenge.size() != 8)
        return card.Sw().conditions;
    Bytes macKey, encKey;
    StaticKeys(state, macKey, encKey);
    // A temporary channel with block 8 makes Mac use the DES algorithm without touching the real
    // session before the host is authenticated.
    gemplus::Channel staticChannel;
    staticChannel.block = 8;
    const Bytes cryptogram = Slice(command.data, 0, 64);
    if (Mac(staticChannel, macKey, Bytes(8, 0), cryptogram) != Slice(command.data, 64, 8))
        return card.Sw().securityStatus;
    // The plain block holds the host challenge at 0, 8 bytes at 8 that are only echoed in the
    // answer, the card challenge at 16, the chip serial at 24 and the host's 32 random bytes at
    // 32.
    const Bytes plain = Cipher("DES-EDE-CBC", encKey, Bytes(8, 0), cryptogram, false);
    // Offset 13 is the three header bytes 9F 7F 2A plus 10 bytes into the CPLC body.
    const Bytes chipSerial = Slice(state.cplc, 13, 8);
    if (Slice(plain, 16, 8) != channel.cardChallenge || Slice(plain, 24, 8) != chipSerial)
        return card.Sw().securityStatus;
    const Bytes hostChallenge = Slice(plain, 0, 8);
    const Bytes hostRandom = Slice(plain, 32, 32);
    const Bytes cardRandom = Random(32);
    // The answer is 8 + 8 + 16 + 32 = 64 bytes, whole blocks again, so it is enciphered without
    // padding. It returns the first 16 bytes of the host's plain block.
    const Bytes answer =
        Concat(Concat(Concat(channel.cardChallenge, chipSerial), Slice(plain, 0, 16)), cardRandom);
    const Bytes answerCryptogram = Cipher("DES-EDE-CBC", encKey, Bytes(8, 0), answer, true);
    const Bytes answerMac = Mac(staticChannel, macKey, Bytes(8, 0), answerCryptogram);
    // The session secret is the XOR of both random values, so each side contributes to the keys.
    Bytes secret(32);
    for (size_t i = 0; i < 32; ++i)
        secret[i] = hostRandom[i] ^ cardRandom[i];
    StartSession(channel, secret, false);
    // The starting counter is the last 4 bytes of the card challenge, then the last 4 of the host
    // challenge. It is incremented before the first wrapped command is checked.
    channel.ssc = Concat(Slice(channel.cardChallenge, 4, 4), Slice(hostChallenge, 4, 4));
    return ResponseApdu(Concat(answerCryptogram, answerMac));
}

// MANAGE SECURITY ENVIRONMENT: the forms of the channel; others as ISO.
ResponseApdu Environment(Card& card, const CommandApdu& command, gemplus::State& state)
{
    gemplus::Channel& channel = state.channel;
    const Bytes& data = command.data;
    const uint16_t p1p2 = static_cast<uint16_t>(command.p1 << 8 | command.p2);
    // 80 01 4F 83 01 kk chooses the key for KeyAgreement. It is accepted unwrapped because no
    // session exists yet at that point.
    if (p1p2 == 0x41A4 && data.size() == 6 && data[0] == 0x80 && data[1] == 0x01 && data[2] == 0x4F &&
        data[3] == 0x83 && data[4] == 0x01)
    {
        Key* key = card.FindKey(data[5]);
        if (key == nullptr || key->IsRsa())
            return card.Sw().referenceNotFound;
        channel.agreementKey = data[5];
        return card.Sw().ok;
    }
    if (p1p2 == 0x41A4 && data == FromHex("83 01 02 95 01 80"))
        return card.Sw().ok; // the static key set 2 of the symmetric scheme
    // The forms below belong to the steps after key agreement and count only inside a wrapped
    // command; otherwise the ISO handler decides.
    if ((command.cla & 0x0C) == 0 || !channel.active)
        return iso::ManageSecurityEnvironment(card, command);
    if (p1p2 == 0x41B6 && data == FromHex("83 01 01 95 01 80"))
    {
        channel.caSelected = channel.caKey != nullptr;
        return channel.caSelected ? card.Sw().ok : card.Sw().referenceNotFound;
    }
    // The 5 bytes besides the reference are 83, its length and three that follow it: an 8-byte
    // reference makes 13 bytes in all.
    if (p1p2 == 0x81A4 && data.size() >= 5 && data[0] == 0x83 && data[1] + 5u == data.size())
    {
        // The reference must be the one SecurityOperation stored from the certificate, so the
        // certificate has to be verified before this selection.
        if (Slice(data, 2, data[1]) != channel.terminalId || channel.terminalPoint.empty())
            return card.Sw().referenceNotFound;
        channel.terminalSelected = true;
        return card.Sw().ok;
    }
    if (p1p2 == 0x41A4 && data == FromHex("84 01 02 95 01 80"))
    {
        channel.authKeySelected = channel.authKey != nullptr;
        return channel.authKeySelected ? card.Sw().ok : card.Sw().referenceNotFound;
    }
    return iso::ManageSecurityEnvironment(card, command);
}

// GENERAL AUTHENTICATE 00 86: 7C { 85 host point }; the answer 7C { 86
// the card key's point }, and the session keys of the shared x.
ResponseApdu KeyAgreement(Card& card, const CommandApdu& command, gemplus::State& state)
{
    gemplus::Channel& channel = state.channel;
    // 0 means that no key was chosen, so MANAGE SECURITY ENVIRONMENT must come first.
    Key* key = channel.agreementKey != 0 ? card.FindKey(channel.agreementKey) : nullptr;
    if (key == nullptr)
        return card.Sw().conditions;
    std::vector<Object> outer;
    if (!Objects(command.data, outer) || outer.size() != 1 || outer[0].tag != 0x7C)
        return card.Sw().wrongData;
    std::vector<Object> inner;
    if (!Objects(outer[0].value, inner) || inner.empty() || inner[0].tag != 0x85)
        return card.Sw().wrongData;
    const Bytes& hostPoint = inner[0].value;
    Bytes shared;
    if (!key->Agree(hostPoint, shared))
        return card.Sw().wrongData;
    const Bytes cardPoint = gemplus::PublicPoint(*key);
    // The shared secret is an x coordinate, so its length is also the width of X in the points: 32
    // bytes on P-256. Slicing from 1 skips the leading 04. Both X values are kept for the signed
    // messages of the two authentications.
    const size_t n = shared.size();
    channel.hostPointX = Slice(hostPoint, 1, n);
    channel.cardPointX = Slice(cardPoint, 1, n);
    StartSession(channel, shared, true);
    // The counter is 16 bytes, one AES block, and starts at 1.
    channel.ssc = Bytes(16, 0);
    channel.ssc[15] = 1;
    return ResponseApdu(Tlv(0x7C, Tlv(0x86, cardPoint)));
}

// PSO VERIFY CERTIFICATE 00 BE under the CA key: the terminal's key and
// holder reference are kept.
ResponseApdu SecurityOperation(Card& card, const CommandApdu& command, gemplus::State& state)
{
    gemplus::Channel& channel = state.channel;
    if (command.p1 != 0x00 || command.p2 != 0xBE)
        return iso::PerformSecurityOperation(card, command);
    // Certificates are taken only inside the session and after the CA key was selected with 83 01
    // 01.
    if ((command.cla & 0x0C) == 0 || !channel.caSelected)
        return kSmNotSatisfied;
    std::vector<Object> outer;
    if (!Objects(command.data, outer) || outer.size() != 1 || outer[0].tag != 0x7F21)
        return card.Sw().wrongData;
    std::vector<Object> parts;
    if (!Objects(outer[0].value, parts) || parts.size() != 2 || parts[0].tag != 0x7F4E ||
        parts[1].tag != 0x5F37)
        return card.Sw().wrongData;
    // The signature covers the whole 7F4E object with its tag and length, the same bytes
    // IssueTerminalCertificate signs. Hence the fixed order of the two parts checked above.
    const Bytes body = Slice(outer[0].value, parts[0].start, parts[1].start - parts[0].start);
    EVP_PKEY* ca = PublicKeyOf(gemplus::PublicPoint(*channel.caKey));
    const bool signedByCa = VerifyRaw(ca, body, parts[1].value);
    EVP_PKEY_free(ca);
    // The fields of the certificate are read only after its signature has been verified.
    if (!signedByCa)
        return card.Sw().securityStatus;
    std::vector<Object> fields;
    if (!Objects(parts[0].value, fields))
        return card.Sw().wrongData;
    const Object* publicKey = Find(fields, 0x7F49);
    const Object* holder = Find(fields, 0x5F20);
    std::vector<Object> keyParts;
    if (publicKey == nullptr || holder == nullptr || holder->value.size() < 8 ||
        !Objects(publicKey->value, keyParts) || Find(keyParts, 0x86) == nullptr)
        return card.Sw().wrongData;
    channel.terminalPoint = Find(keyParts, 0x86)->value;
    // Only the last 8 bytes of the holder name identify the terminal, so a 12-byte holder loses
    // its first 4. The length check above makes this slice possible.
    channel.terminalId = Slice(holder->value, holder->value.size() - 8, 8);
    return card.Sw().ok;
}

// EXTERNAL AUTHENTICATE 0C 82 of the EC scheme: id || r || s over the
// points, the challenge and the curve, under the terminal's key.
ResponseApdu TerminalAuthentication(Card& card, const CommandApdu& command, gemplus::State& state)
{
    gemplus::Channel& channel = state.channel;
    // This needs a terminal selected from a verified certificate and an 8-byte card challenge,
    // which is part of the signed message.
    if ((command.cla & 0x0C) == 0 || !channel.terminalSelected || channel.cardChallenge.size() != 8)
        return kSmNotSatisfied;
    const Bytes& data = command.data;
    // With the 8-byte terminal reference the data is 8 + 64 = 72 bytes.
    if (data.size() != channel.terminalId.size() + 64 ||
        Slice(data, 0, channel.terminalId.size()) != channel.terminalId)
        return card.Sw().wrongData;
    // The order is host X, terminal reference, card challenge, card X, curve. On P-256 that is 32
    // + 8 + 8 + 32 + 193 = 273 bytes. Including both X values ties the signature to this key
    // agreement.
    const Bytes message =
        Concat(Concat(Concat(Concat(channel.hostPointX, channel.terminalId), channel.cardChallenge),
                      channel.cardPointX),
               CurveParameters());
    EVP_PKEY* terminal = PublicKeyOf(channel.terminalPoint);
    const bool good = VerifyRaw(terminal, message, Slice(data, channel.terminalId.size(), 64));
    EVP_PKEY_free(terminal);
    if (!good)
        return card.Sw().securityStatus;
    channel.terminalAuthenticated = true;
    return card.Sw().ok;
}

// INTERNAL AUTHENTICATE 0C 88 of the EC scheme: R || r || s; the counter
// becomes card challenge || host challenge after this answer.
ResponseApdu CardAuthentication(Card& card, const CommandApdu& command, gemplus::State& state)
{
    gemplus::Channel& channel = state.channel;
    // Block 16 marks a session of the EC scheme; in a symmetric session, or without one, the ISO
    // handler answers.
    if ((command.cla & 0x0C) == 0 || !channel.active || channel.block != 16)
        return iso::InternalAuthenticate(card, command);
    // The card proves itself only after the terminal has, and only with its authentication key
    // selected by 84 01 02.
    if (!channel.terminalAuthenticated || !channel.authKeySelected)
        return kSmNotSatisfied;
    if (command.data.size() != 8)
        return card.Sw().wrongLength;
    channel.hostChallenge = command.data;
    const Bytes r = Random(8);
    // Same build as the terminal's message with the roles exchanged: the card's X first, the
    // host's X last, and the fresh random r in place of the reference.
    const Bytes message =
        Concat(Concat(Concat(Concat(channel.cardPointX, r), channel.hostChallenge), channel.hostPointX),
               CurveParameters());
    // The new counter is only parked here, because this answer must still leave under the old one;
    // Wrap makes the change. Two 8-byte challenges give the 16 bytes AES needs.
    channel.nextSsc = Concat(channel.cardChallenge, channel.hostChallenge);
    return ResponseApdu(Concat(r, SignRaw(*channel.authKey, message)));
}

} // namespace

namespace gemplus
{

Bytes PublicPoint(const Key& key)
{
    EVP_PKEY* pair = key.DupPair();
    // 133 bytes are enough for an uncompressed point of P-521 (1 + 2 * 66); the resize cuts the
    // buffer to the real length.
    Bytes point(133);
    size_t length = 0;
    EVP_PKEY_get_octet_string_param(pair, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &length);
    point.resize(length);
    EVP_PKEY_free(pair);
    return point;
}

Bytes PrivateValue(const Key& key)
{
    EVP_PKEY* pair = key.DupPair();
    // A null d makes OpenSSL allocate the number, which is then freed here with its contents
    // wiped.
    BIGNUM* d = nullptr;
    EVP_PKEY_get_bn_param(pair, OSSL_PKEY_PARAM_PRIV_KEY, &d);
    Bytes out(key.Size());
    // Leading zeros are kept, so the length depends on the curve and not on the value.
    BN_bn2binpad(d, out.data(), static_cast<int>(out.size()));
    BN_clear_free(d);
    EVP_PKEY_free(pair);
    return out;
}

// The holder needs at least 8 bytes, or SecurityOperation refuses the certificate. That handler
// reads the point and the holder but not the CA reference or the curve identifier.
Bytes IssueTerminalCertificate(const Key& ca, const Key& terminal, const std::string& holder)
{
    const Bytes publicKey = Tlv(0x7F49, Concat(Tlv(0x06, FromHex("04 00 7F 00 07 02 02 02 02 03")),
                                               Tlv(0x86, PublicPoint(terminal))));
    Bytes body = Tlv(0x5F29, {0x00});
    body = Concat(body, Tlv(0x42, Bytes{'U', 'V', 'N', 'C', 'A', '0', '0', '0', '0', '1'}));
    body = Concat(body, publicKey);
    body = Concat(body, Tlv(0x5F20, Bytes(holder.begin(), holder.end())));
    // The signature is made over the finished 7F4E object, tag and length included, and stands
    // beside it in 7F21.
    const Bytes signedPart = Tlv(0x7F4E, body);
    return Tlv(0x7F21, Concat(signedPart, Tlv(0x5F37, SignRaw(ca, signedPart))));
}

// The handlers all hold the same shared state, so copies of the personality share one session, and
// a test can change keys or fault flags after installation.
void InstallChannel(Personality& p, const std::shared_ptr<State>& state)
{
    p.secureMessaging = [state](Card& card, CommandApdu& c) { return Unwrap(card, c, *state); };
    p.secureAnswer = [state](Card&, const CommandApdu& c, ResponseApdu r)
    { return Wrap(c, std::move(r), *state); };
    const Handler challenge = [state](Card& card, const CommandApdu& c)
    { return Challenge(card, c, *state); };
    p.handlers[0x84] = challenge;
    p.otherClassHandlers[0x84] = challenge;
    // Instruction 82 is split by class: the other class runs the symmetric handshake, while class
    // 00 leads to the terminal's step of the EC scheme.
    p.otherClassHandlers[0x82] = [state](Card& card, const CommandApdu& c)
    { return MutualAuthentication(card, c, *state); };
    p.handlers[0x82] = [state](Card& card, const CommandApdu& c)
    { return TerminalAuthentication(card, c, *state); };
    // These assignments replace earlier handlers for the same instructions. Environment,
    // SecurityOperation and CardAuthentication pass what is not the channel's to the ISO
    // functions, so a later handler for 22, 2A or 88 has to call the one it replaces to keep the
    // handshake working.
    p.handlers[0x22] = [state](Card& card, const CommandApdu& c) { return Environment(card, c, *state); };
    p.handlers[0x86] = [state](Card& card, const CommandApdu& c) { return KeyAgreement(card, c, *state); };
    p.handlers[0x2A] = [state](Card& card, const CommandApdu& c)
    { return SecurityOperation(card, c, *state); };
    p.handlers[0x88] = [state](Card& card, const CommandApdu& c)
    { return CardAuthentication(card, c, *state); };
}

} // namespace gemplus

} // namespace cardsim
