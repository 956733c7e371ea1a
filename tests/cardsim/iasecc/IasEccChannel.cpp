// The card side of the IAS ECC device authentication and of ISO 7816-4
// secure messaging (see IasEccCard.h), with OpenSSL's DES, triple DES and
// SHA for every step.
#include "cardsim/Card.h"
#include "cardsim/iasecc/IasEccCard.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace cardsim
{
namespace iasecc_channel
{

using StatePtr = std::shared_ptr<iasecc::State>;

// Runs one cipher pass from a zero IV with OpenSSL's own padding switched off, so data must be a
// whole number of 8-byte blocks and the output is as long as the input. The spare 16 bytes are
// room for the final call and are cut off at the end.
Bytes Crypt(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& data, bool encrypt)
{
    Bytes out(data.size() + 16);
    int length = 0;
    int last = 0;
    const unsigned char iv[8] = {};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv, encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_CipherUpdate(ctx, out.data(), &length, data.data(), static_cast<int>(data.size()));
    EVP_CipherFinal_ex(ctx, out.data() + length, &last);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(length + last));
    return out;
}

Bytes TripleDes(const Bytes& key, const Bytes& data, bool encrypt)
{
    return iasecc::TripleDesCbc(key, data, encrypt);
}

// ISO/IEC 9797-1 padding method 2.
Bytes Pad(Bytes data)
{
    // The 80 goes on even when the data already fills its blocks, so removal is unambiguous: 4
    // bytes grow to 8, and 8 bytes grow to 16.
    data.push_back(0x80);
    while (data.size() % 8 != 0)
        data.push_back(0x00);
    return data;
}

// ISO/IEC 9797-1 MAC algorithm 3 over the padded data: DES-CBC under K1,
// the last block then deciphered under K2 and enciphered under K1.  Single
// DES is the two-key triple DES of K1 K1 (OpenSSL keeps plain DES in its
// legacy provider).
Bytes RetailMac(const Bytes& key, const Bytes& data)
{
    return iasecc::RetailMac(key, data);
}

} // namespace iasecc_channel

Bytes iasecc::TripleDesCbc(const Bytes& key, const Bytes& data, bool encrypt)
{
    return iasecc_channel::Crypt(EVP_des_ede_cbc(), key, data, encrypt);
}

Bytes iasecc::RetailMac(const Bytes& key, const Bytes& data)
{
    using iasecc_channel::Crypt;
    using iasecc_channel::Pad;
    // Enciphering, deciphering and enciphering under the same half leaves one DES encryption, so
    // K1 K1 acts as single DES. The key must hold at least 16 bytes.
    const Bytes k1 = Concat(Bytes(key.begin(), key.begin() + 8), Bytes(key.begin(), key.begin() + 8));
    const Bytes k2 =
        Concat(Bytes(key.begin() + 8, key.begin() + 16), Bytes(key.begin() + 8, key.begin() + 16));
    // Padding yields at least one block even for empty data, so the last 8 bytes taken below
    // always exist.
    const Bytes chain = Crypt(EVP_des_ede_cbc(), k1, Pad(data), true);
    const Bytes last(chain.end() - 8, chain.end());
    return Crypt(EVP_des_ede_ecb(), k1, Crypt(EVP_des_ede_ecb(), k2, last, false), true);
}

namespace iasecc_channel
{

// Gives 32 bytes for SHA-256 and 20 for SHA-1; both cover the 16 bytes kept for a session key.
Bytes Digest(bool sha256, const Bytes& data)
{
    Bytes out(32);
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &length, sha256 ? EVP_sha256() : EVP_sha1(), nullptr);
    out.resize(length);
    return out;
}

// Adds one to a big-endian number, carrying leftwards only while a byte wraps: 00 FF becomes 01
// 00, and all FF becomes all zero.
void Increment(Bytes& counter)
{
    for (size_t i = counter.size(); i-- > 0;)
        if (++counter[i] != 0)
            break;
}

// The serial number is the last 8 bytes of file D003 under the MF. A missing or short file gives
// an empty value, which never equals the 8 bytes Authenticate compares, so authentication then
// ends in 6300.
Bytes Serial(Card& card)
{
    const File* file = card.Files().Mf().Child(0xD003);
    if (file == nullptr || file->content.size() < 10)
        return {};
    return Bytes(file->content.end() - 8, file->content.end());
}

// EXTERNAL AUTHENTICATE of the device: checks the host's cryptogram and
// answers the card's; the session keys and counter follow.
ResponseApdu Authenticate(Card& card, iasecc::State& state, const CommandApdu& command)
{
    // The old session ends before any check, so a failed attempt leaves no session open.
    state.session = false;
    // 72 bytes are the 64-byte cryptogram followed by its 8-byte MAC.
    if (command.data.size() != 72 || state.challenge.size() != 8)
        return card.Sw().wrongLength;
    const Bytes cryptogram(command.data.begin(), command.data.begin() + 64);
    const Bytes mac(command.data.begin() + 64, command.data.end());
    const Bytes challenge = state.challenge;
    // The challenge is used up before the MAC is checked, so a wrong answer needs a new GET
    // CHALLENGE before the next try.
    state.challenge.clear();
    if (RetailMac(state.staticMac, cryptogram) != mac)
        return 0x6300;
    const Bytes plain = TripleDes(state.staticEnc, cryptogram, false);
    const Bytes rndIfd(plain.begin(), plain.begin() + 8);
    const Bytes snIfd(plain.begin() + 8, plain.begin() + 16);
    // The host must return this card's challenge and serial number, which ties the cryptogram to
    // this card and this run.
    if (Bytes(plain.begin() + 16, plain.begin() + 24) != challenge ||
        Bytes(plain.begin() + 24, plain.begin() + 32) != Serial(card))
        return 0x6300;
    const Bytes kIfd(plain.begin() + 32, plain.end());
    Bytes kIcc(32);
    RAND_bytes(kIcc.data(), static_cast<int>(kIcc.size()));
    // The card's pair now comes before the host's, the reverse of the order received. Four 8-byte
    // fields and 32 key bytes make 64, so no padding is needed.
    const Bytes answer = TripleDes(
        state.staticEnc, Concat(Concat(Concat(challenge, Serial(card)), Concat(rndIfd, snIfd)), kIcc), true);
    // Both sides contribute to the key material, so neither K.IFD nor K.ICC alone determines the
    // session keys.
    Bytes k(32);
    for (size_t i = 0; i < k.size(); ++i)
        k[i] = static_cast<uint8_t>(kIfd[i] ^ kIcc[i]);
    state.sessionEnc = Digest(state.sha256, Concat(k, {0, 0, 0, 1}));
    state.sessionEnc.resize(16);
    state.sessionMac = Digest(state.sha256, Concat(k, {0, 0, 0, 2}));
    state.sessionMac.resize(16);
    // Four bytes from each random number make an 8-byte counter, exactly one block ahead of the
    // MAC input.
    state.ssc =
        Concat(Bytes(challenge.begin() + 4, challenge.end()), Bytes(rndIfd.begin() + 4, rndIfd.end()));
    state.session = true;
    return ResponseApdu(Concat(answer, RetailMac(state.staticMac, answer)));
}

// Unwraps a protected command in place; 0, or the status word that
// refuses it.
uint16_t Unwrap(Card&, CommandApdu& command, iasecc::State& state)
{
    if (!state.session)
        return 0x6882;
    size_t at = 0;
    unsigned tag = 0;
    Bytes value;
    Bytes covered;
    Bytes cryptogram;
    Bytes mac;
    bool expected = false;
    size_t ne = 0;
    while (at < command.data.size())
    {
        // The start is kept because the MAC covers each object as encoded, with tag and length,
        // not just its value.
        const size_t start = at;
        if (!ReadTlv(command.data, at, tag, value))
            return 0x6988;
        if (tag == 0x8E)
        {
            mac = value;
            // The MAC must be the last object, so nothing can follow it uncovered.
            if (at != command.data.size())
                return 0x6988;
            break;
        }
        covered.insert(covered.end(), command.data.begin() + static_cast<long>(start),
                       command.data.begin() + static_cast<long>(at));
        // Tag 87 carries a leading 01 that is not part of the cryptogram and is dropped; 85 holds
        // the cryptogram alone.
        if (tag == 0x87 && !value.empty() && value[0] == 0x01)
            cryptogram.assign(value.begin() + 1, value.end());
        else if (tag == 0x85)
            cryptogram = value;
        else if (tag == 0x97 && value.size() == 1)
        {
            expected = true;
            // An Le byte of 00 asks for 256 bytes.
            ne = value[0] == 0 ? 256 : value[0];
        }
        else
            return 0x6988;
    }
    // The counter moves before the MAC is computed, so the host must also count up before building
    // its command.
    Increment(state.ssc);
    // The MAC is taken over the class without the chaining bit 10 and with 0C set, so classes 0C
    // and 1C both count as 0C. Padding brings the 4 header bytes to a full block.
    const Bytes header =
        Pad(Bytes{static_cast<uint8_t>((command.cla & 0xEF) | 0x0C), command.ins, command.p1, command.p2});
    // A command without an 8E object arrives here with an empty MAC and fails like one with a
    // wrong MAC.
    if (mac.size() != 8 || RetailMac(state.sessionMac, Concat(Concat(state.ssc, header), covered)) != mac)
    {
        state.session = false;
        return 0x6988;
    }
    Bytes plain;
    if (!cryptogram.empty())
    {
        if (cryptogram.size() % 8 != 0)
            return 0x6988;
        plain = TripleDes(state.sessionEnc, cryptogram, false);
        // Undoes Pad: 01 02 80 00 00 00 00 00 loses its zeros, then the 80, and leaves 01 02. Data
        // without the 80 is refused.
        while (!plain.empty() && plain.back() == 0x00)
            plain.pop_back();
        if (plain.empty() || plain.back() != 0x80)
            return 0x6988;
        plain.pop_back();
    }
    command.data = plain;
    // Handlers see the plain class: 0C becomes 00, while 1C becomes 10 and keeps its chaining bit.
    command.cla = static_cast<uint8_t>(command.cla & ~0x0C);
    command.hasLe = expected;
    command.ne = ne;
    // Marks the command as protected until Protect clears the flag while wrapping the answer.
    state.underSm = true;
    ++state.protectedCommands;
    return 0;
}

// Counts up once more, so command and answer never share a counter value: from S, the command uses
// S+1 and its answer S+2.
ResponseApdu Protect(const CommandApdu&, ResponseApdu answer, iasecc::State& state)
{
    state.underSm = false;
    Increment(state.ssc);
    Bytes objects;
    if (!answer.data.empty())
        objects = Tlv(0x87, Concat({0x01}, TripleDes(state.sessionEnc, Pad(answer.data), true)));
    // The command's real status travels here, for example 99 02 69 82, because the outer status is
    // 9000 even for a refusal.
    objects =
        Concat(objects, Tlv(0x99, {static_cast<uint8_t>(answer.sw >> 8), static_cast<uint8_t>(answer.sw)}));
    // The MAC covers the counter and the objects built so far, so it has to be added last.
    objects = Concat(objects, Tlv(0x8E, RetailMac(state.sessionMac, Concat(state.ssc, objects))));
    return ResponseApdu(objects, 0x9000);
}

} // namespace iasecc_channel

Bytes iasecc::DefaultChannelEnc()
{
    return FromHex("2B7E151628AED2A6ABF7158809CF4F3C");
}

Bytes iasecc::DefaultChannelMac()
{
    return FromHex("0123456789ABCDEFFEDCBA9876543210");
}

// The encryption key comes first and the MAC key second, separated by a semicolon.
std::string iasecc::ChannelKeySetting()
{
    return "0x" + ToHex(DefaultChannelEnc()) + ";0x" + ToHex(DefaultChannelMac());
}

// Must run after the handler for 82 is installed, since it takes that handler and wraps it. The
// callbacks hold the shared pointer by value, which keeps the state alive as long as they exist.
void iasecc::AddChannel(Personality& p, const std::shared_ptr<State>& state)
{
    state->staticEnc = DefaultChannelEnc();
    state->staticMac = DefaultChannelMac();
    p.secureMessaging = [state](Card& card, CommandApdu& c)
    { return iasecc_channel::Unwrap(card, c, *state); };
    p.secureAnswer = [state](Card&, const CommandApdu& c, ResponseApdu r)
    { return iasecc_channel::Protect(c, std::move(r), *state); };
    // EXTERNAL AUTHENTICATE: the device's when the environment names key
    // 83 with algorithm 8C, else the administrator's.
    Handler administrator = p.handlers[0x82];
    p.handlers[0x82] = [state, administrator](Card& card, const CommandApdu& command) -> ResponseApdu
    {
        // The preceding MSE SET decides which authentication runs; any other algorithm or key goes
        // to the administrator's handler.
        const SecurityTemplate& at = card.Template(0xA4);
        if (at.set && at.hasAlgorithm && at.algorithm == 0x8C && at.key == 0x83)
            return iasecc_channel::Authenticate(card, *state, command);
        return administrator(card, command);
    };
}

} // namespace cardsim
