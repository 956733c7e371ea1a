// The passport chip's BAC and secure messaging (see PassportCard.h); the
// cipher and the MAC through OpenSSL.
#include "cardsim/passport/PassportCard.h"

#include "cardsim/CardImage.h"
#include "cardsim/IsoCommands.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>

namespace cardsim
{

namespace passport_card
{

// Plays the chip's side of Basic Access Control and secure messaging over one shared
// passport::State. GetChallenge stores a challenge, ExternalAuthenticate consumes it and derives
// the session keys and the counter ssc, and from then on Unwrap checks and decrypts a command and
// Wrap protects its answer. An empty ssc means that no session exists. RetailMac advances the
// counter it is given, so a protected command and its protected answer must each pass through it
// exactly once. PassportCard connects these functions to a Personality, from which
// MakePassportCard builds the card.
constexpr uint16_t kSmMissing = 0x6987;
constexpr uint16_t kSmIncorrect = 0x6988;

// One pass of two-key triple DES (CBC with a zero IV, or ECB) without
// padding; a key of K1 || K1 gives single DES.
Bytes Cipher(const EVP_CIPHER* type, const Bytes& key, const Bytes& data, bool encrypt)
{
    // Padding is off, so the input length must be a multiple of 8; otherwise the final step fails
    // and the result is empty, which Unwrap treats as a bad cryptogram.
    Bytes out(data.size() + 8);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const uint8_t iv[8] = {};
    int n = 0;
    int tail = 0;
    const bool ok = ctx != nullptr &&
                    EVP_CipherInit_ex(ctx, type, nullptr, key.data(), iv, encrypt ? 1 : 0) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                    EVP_CipherUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size())) == 1 &&
                    EVP_CipherFinal_ex(ctx, out.data() + n, &tail) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok)
        return {};
    out.resize(static_cast<size_t>(n + tail));
    return out;
}

// Appends 80 and then zeros up to a multiple of 8. At least one byte is added in every case: 7
// bytes become 8, 8 become 16, and empty input becomes one block.
Bytes Pad(Bytes data)
{
    data.push_back(0x80);
    while (data.size() % 8 != 0)
        data.push_back(0x00);
    return data;
}

// Undoes Pad by stripping the trailing zeros and exactly one 80, so zeros or an 80 at the end of
// the plain data survive. Returns false when no 80 is found, with the zeros already gone from
// data.
bool Unpad(Bytes& data)
{
    while (!data.empty() && data.back() == 0x00)
        data.pop_back();
    if (data.empty() || data.back() != 0x80)
        return false;
    data.pop_back();
    return true;
}

// Counts big-endian: the carry moves left while a byte wraps to zero, so 00 FF becomes 01 00 and
// all FF wraps to all zeros.
void Increment(Bytes& counter)
{
    for (size_t i = counter.size(); i-- > 0;)
        if (++counter[i] != 0)
            break;
}

void EndSession(passport::State& state)
{
    state.ksEnc.clear();
    state.ksMac.clear();
    state.ssc.clear();
}

Bytes Random(size_t n)
{
    Bytes out(n);
    RAND_bytes(out.data(), static_cast<int>(n));
    return out;
}

// One BER-TLV data object at data[at]: its tag, value start and length;
// false when it runs past the end.
bool Object(const Bytes& data, size_t at, uint8_t* tag, size_t* value, size_t* length)
{
    if (at + 2 > data.size())
        return false;
    *tag = data[at];
    size_t n = data[at + 1];
    // head counts the tag and length bytes. For 87 81 90 the length 144 comes from the third byte
    // and head becomes 3, so the value starts at at + 3.
    size_t head = 2;
    if (n == 0x81 && at + 3 <= data.size())
    {
        n = data[at + 2];
        head = 3;
    }
    else if (n == 0x82 && at + 4 <= data.size())
    {
        n = static_cast<size_t>(data[at + 2] << 8 | data[at + 3]);
        head = 4;
    }
    else if (n > 0x80)
        return false;
    if (at + head + n > data.size())
        return false;
    *value = at + head;
    *length = n;
    return true;
}

ResponseApdu GetChallenge(const std::shared_ptr<passport::State>& state, const CommandApdu& command)
{
    if (command.p1 != 0 || command.p2 != 0)
        return 0x6A86;
    if (command.ne != 8)
        return 0x6700;
    state->challenge = state->fixedRndIc.size() == 8 ? state->fixedRndIc : Random(8);
    return ResponseApdu(state->challenge);
}

ResponseApdu ExternalAuthenticate(const std::shared_ptr<passport::State>& state, const CommandApdu& command)
{
    // Any attempt, even a malformed one, ends the running session and uses up the challenge, so a
    // failure has nothing to fall back on.
    EndSession(*state);
    const Bytes challenge = state->challenge;
    state->challenge.clear();
    if (challenge.empty())
        return 0x6985;
    if (command.data.size() != 40)
        return 0x6700;
    Bytes seed(20);
    SHA1(reinterpret_cast<const uint8_t*>(state->mrz.data()), state->mrz.size(), seed.data());
    seed.resize(16);
    const Bytes kEnc = passport::DeriveKey(seed, 1);
    const Bytes kMac = passport::DeriveKey(seed, 2);
    const Bytes eIfd(command.data.begin(), command.data.begin() + 32);
    const Bytes mIfd(command.data.begin() + 32, command.data.end());
    if (passport::RetailMac(kMac, eIfd) != mIfd)
        return 0x6300;
    const Bytes s = passport::Crypt3Des(kEnc, eIfd, false);
    // Decrypted, S holds RND.IFD in bytes 0-7, RND.IC in 8-15 and K.IFD in 16-31. The echoed
    // RND.IC shows that the terminal answers this very challenge.
    if (s.size() != 32 || !std::equal(challenge.begin(), challenge.end(), s.begin() + 8))
        return 0x6300;
    const Bytes rndIfd(s.begin(), s.begin() + 8);
    const Bytes kIfd(s.begin() + 16, s.end());
    const Bytes kIc = state->fixedKIc.size() == 16 ? state->fixedKIc : Random(16);
    const Bytes r = Concat(Concat(challenge, rndIfd), kIc);
    const Bytes eIc = passport::Crypt3Des(kEnc, r, true);
    Bytes sessionSeed(16);
    for (size_t i = 0; i < 16; ++i)
        sessionSeed[i] = kIfd[i] ^ kIc[i];
    state->ksEnc = passport::DeriveKey(sessionSeed, 1);
    state->ksMac = passport::DeriveKey(sessionSeed, 2);
    // The counter starts as the last 4 bytes of each random number, the chip's first: 01..08 and
    // 11..18 give 05 06 07 08 15 16 17 18.
    state->ssc =
        Concat(Bytes(challenge.begin() + 4, challenge.end()), Bytes(rndIfd.begin() + 4, rndIfd.end()));
    return ResponseApdu(Concat(eIc, passport::RetailMac(kMac, eIc)));
}

// Checks and unwraps a protected command in place.
uint16_t Unwrap(const std::shared_ptr<passport::State>& state, CommandApdu& apdu)
{
    if (state->ssc.empty())
        return kSmMissing;
    const Bytes& data = apdu.data;
    size_t at = 0;
    Bytes macInput = Pad(Bytes{apdu.cla, apdu.ins, apdu.p1, apdu.p2});
    Bytes covered;
    Bytes cipher;
    bool hasLe = false;
    size_t ne = 0;
    Bytes mac;
    while (at < data.size())
    {
        uint8_t tag = 0;
        size_t value = 0;
        size_t length = 0;
        if (!Object(data, at, &tag, &value, &length))
            return kSmIncorrect;
        const size_t next = value + length;
        // DO87 needs the indicator 01 and at least one 8-byte block, hence 9. DO8E is taken only
        // as the last object, so everything before it is covered by the MAC.
        if (tag == 0x87 && mac.empty() && length >= 9 && data[value] == 0x01)
            cipher.assign(data.begin() + static_cast<long>(value) + 1,
                          data.begin() + static_cast<long>(next));
        else if (tag == 0x97 && mac.empty() && length == 1)
        {
            hasLe = true;
            ne = data[value] == 0 ? 256 : data[value];
        }
        else if (tag == 0x8E && length == 8 && next == data.size())
            mac.assign(data.begin() + static_cast<long>(value), data.begin() + static_cast<long>(next));
        else
            return kSmIncorrect;
        if (tag != 0x8E)
            covered.insert(covered.end(), data.begin() + static_cast<long>(at),
                           data.begin() + static_cast<long>(next));
        at = next;
    }
    if (mac.empty())
    {
        EndSession(*state);
        return kSmMissing;
    }
    if (!covered.empty())
        macInput = Concat(macInput, covered);
    // This advances ssc by one even on a mismatch; the session is then ended at once, so no later
    // command meets a counter out of step.
    if (passport::RetailMac(state->ksMac, macInput, &state->ssc) != mac)
    {
        EndSession(*state);
        return kSmIncorrect;
    }
    Bytes plain;
    if (!cipher.empty())
    {
        plain = passport::Crypt3Des(state->ksEnc, cipher, false);
        if (plain.empty() || !Unpad(plain))
        {
            EndSession(*state);
            return kSmIncorrect;
        }
    }
    // The protected answer must fit the outer command's Ne: at most that
    // less DO99, DO8E and DO87's header and padding.
    const size_t outer = apdu.hasLe ? (apdu.ne == 0 ? 256 : apdu.ne) : 0;
    // With an outer Ne of 256, 18 bytes go to the headers and trailing objects; the other 238 hold
    // 29 whole blocks, 232 bytes, of which the padding needs at least one, so 231 remain. With 26
    // or less the result is 0.
    const size_t room = outer > 4 + 10 + 4 + 8 ? ((outer - 4 - 10 - 4) / 8) * 8 - 1 : 0;
    // The class byte is left alone, so Secured still recognises the command afterwards.
    apdu.data = plain;
    apdu.hasLe = hasLe;
    apdu.ne = std::min(ne, room);
    return 0;
}

ResponseApdu Wrap(const std::shared_ptr<passport::State>& state, ResponseApdu response)
{
    const bool success = response.sw == 0x9000 || (response.sw & 0xFF00) == 0x6200;
    if (!success || state->ssc.empty())
        return response;
    Bytes body;
    if (!response.data.empty())
        body = Tlv(0x87, Concat(Bytes{0x01}, passport::Crypt3Des(state->ksEnc, Pad(response.data), true)));
    body = Concat(
        body, Bytes{0x99, 0x02, static_cast<uint8_t>(response.sw >> 8), static_cast<uint8_t>(response.sw)});
    Bytes mac = passport::RetailMac(state->ksMac, body, &state->ssc);
    // Spoiled after RetailMac has run, so the answer's MAC is wrong while ssc itself stays right.
    if (state->spoilAnswerMac)
        mac[0] ^= 0x01;
    return ResponseApdu(Concat(Concat(body, Bytes{0x8E, 0x08}), mac));
}

// Both bits must be set: 0C and 1C count as secured, 04 and 08 do not.
bool Secured(const CommandApdu& command)
{
    return (command.cla & 0x0C) == 0x0C;
}

} // namespace passport_card

// Keeps the first 16 bytes of SHA-1 over the seed and a 4-byte counter. The parity bits are left
// as they fall, since DES does not use them.
Bytes passport::DeriveKey(const Bytes& seed, uint8_t counter)
{
    Bytes input = Concat(seed, Bytes{0x00, 0x00, 0x00, counter});
    Bytes digest(20);
    SHA1(input.data(), input.size(), digest.data());
    digest.resize(16);
    return digest;
}

// Chains single DES under the first key half through the blocks and runs the last one under full
// two-key triple DES. A counter, when given, is first incremented in the caller's own vector and
// then encrypted as an extra leading block. Pad guarantees at least one block: the 32 bytes of
// E.IFD become 40, four blocks under single and the fifth under key.
Bytes passport::RetailMac(const Bytes& key, const Bytes& data, Bytes* ssc)
{
    const Bytes single = Concat(Bytes(key.begin(), key.begin() + 8), Bytes(key.begin(), key.begin() + 8));
    Bytes chain(8, 0x00);
    if (ssc != nullptr)
    {
        passport_card::Increment(*ssc);
        chain = passport_card::Cipher(EVP_des_ede_ecb(), single, *ssc, true);
    }
    const Bytes padded = passport_card::Pad(data);
    for (size_t at = 0; at < padded.size(); at += 8)
    {
        for (size_t i = 0; i < 8; ++i)
            chain[i] ^= padded[at + i];
        const bool last = at + 8 == padded.size();
        chain = passport_card::Cipher(EVP_des_ede_ecb(), last ? key : single, chain, true);
    }
    return chain;
}

Bytes passport::Crypt3Des(const Bytes& key, const Bytes& data, bool encrypt)
{
    return passport_card::Cipher(EVP_des_ede_cbc(), key, data, encrypt);
}

// The handlers and the returned struct share one State, so a test can change it while the card
// runs, and cards made from the same PassportPersonality share a session.
PassportPersonality PassportCard()
{
    auto state = std::make_shared<passport::State>();
    PassportPersonality out{Personality(), state};
    Personality& p = out.personality;
    p.name = "epassport";
    p.atr = FromHex(passport::kAtr);
    p.protocol = 1;
    p.cla = 0x00;
    p.chaining = false;
    // A short last block is answered with 9000.
    p.sw.endOfFile = 0x9000;
    p.handlers[0x84] = [state](Card&, const CommandApdu& command)
    { return passport_card::GetChallenge(state, command); };
    p.handlers[0x82] = [state](Card&, const CommandApdu& command)
    { return passport_card::ExternalAuthenticate(state, command); };
    p.handlers[0xA4] = [state](Card& card, const CommandApdu& command) -> ResponseApdu
    {
        // The application is selected in the clear; its files only under
        // the session.
        if (command.p1 == 0x04)
        {
            // A plain SELECT by name starts over without a session; a secured one keeps it.
            if (!passport_card::Secured(command))
                passport_card::EndSession(*state);
            return iso::Select(card, command);
        }
        if (!passport_card::Secured(command))
            return card.Sw().securityStatus;
        return iso::Select(card, command);
    };
    p.handlers[0xB0] = [state](Card& card, const CommandApdu& command) -> ResponseApdu
    {
        if (!passport_card::Secured(command))
            return card.Sw().securityStatus;
        // Counts secured reads only; with failReadAfter at 3 the fourth and later ones fail.
        ++state->reads;
        if (state->failReadAfter != 0 && state->reads > state->failReadAfter)
            return 0x6F00;
        return iso::ReadBinary(card, command);
    };
    p.secureMessaging = [state](Card&, CommandApdu& apdu) { return passport_card::Unwrap(state, apdu); };
    p.secureAnswer = [state](Card&, const CommandApdu&, ResponseApdu response)
    { return passport_card::Wrap(state, std::move(response)); };
    return out;
}

std::unique_ptr<Card> MakePassportCard(const PassportPersonality& personality, const std::string& image,
                                       std::string* error)
{
    auto card = std::make_unique<Card>(personality.personality);
    std::string reason;
    if (!image.empty() && !LoadCardImage(*card, TestDataPath(image), &reason))
    {
        if (error != nullptr)
            *error = reason;
        return nullptr;
    }
    return card;
}

File* PassportApplication(Card& card)
{
    for (const auto& child : card.Files().Mf().Children())
        if (child->IsDf() && child->dfName == FromHex(passport::kAid))
            return child.get();
    return nullptr;
}

} // namespace cardsim
