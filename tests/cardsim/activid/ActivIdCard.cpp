// The ActivIdentity personality (see ActivIdCard.h), written from the
// description of the card's applets and GlobalPlatform.
#include "cardsim/activid/ActivIdCard.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>

namespace cardsim
{
namespace activid_detail
{

using StatePtr = std::shared_ptr<activid::State>;
using activid::Applet;

constexpr uint16_t kOk = 0x9000;
constexpr uint16_t kWrongLength = 0x6700;
constexpr uint16_t kNotSatisfied = 0x6982;
constexpr uint16_t kNotInitialised = 0x6981;
constexpr uint16_t kBlocked = 0x6983;
constexpr uint16_t kConditions = 0x6985;
constexpr uint16_t kWrongData = 0x6A80;
constexpr uint16_t kNotFound = 0x6A82;
constexpr uint16_t kNoRoom = 0x6A84;
constexpr uint16_t kWrongP1P2 = 0x6A86;
constexpr uint16_t kNoReference = 0x6A88;
// Tells apart the two commands that share instruction 42. An accepted UNBLOCK has at most 16
// bytes, 8 of cryptogram and 8 of PIN, while a block for a 1024-bit key has 128.
constexpr size_t kUnblockLimit = 64;

// Null when the selected AID has no entry. The pointer leads into the map, so what a handler
// changes through it stays with the applet.
Applet* Selected(const StatePtr& state)
{
    const auto found = state->applets.find(state->selected);
    return found == state->applets.end() ? nullptr : &found->second;
}

// An answer of exactly its length: a smaller Ne gets 6Cxx.
ResponseApdu Exact(const CommandApdu& command, const Bytes& data)
{
    // With Ne 16, an answer of 32 bytes becomes 6C20, which tells the host the length to ask for.
    // Ne 0 skips the check and gets all the data.
    if (command.ne != 0 && command.ne < data.size())
        return static_cast<uint16_t>(0x6C00 | (data.size() & 0xFF));
    return ResponseApdu(data);
}

ResponseApdu Select(const StatePtr& state, Card&, const CommandApdu& command)
{
    if (command.cla != 0x00)
        return 0x6E00;
    if (command.p1 == 0x02)
        return kNotFound;
    if (command.p1 != 0x04 || command.p2 != 0x00)
        return kWrongP1P2;
    // The whole AID has to match an entry. A failed SELECT leaves the earlier applet selected.
    if (state->applets.count(command.data) == 0)
        return kNotFound;
    state->selected = command.data;
    // Drops a first RSA half left in the applet, even when the same applet is selected again, so
    // it cannot join a later command.
    Selected(state)->firstHalf.clear();
    return kOk;
}

ResponseApdu GetData(const StatePtr& state, Card&, const CommandApdu& command)
{
    // The CPLC is given while the card manager is selected and refused from the other applets.
    const Applet* applet = Selected(state);
    if (applet == nullptr || applet->kind != Applet::Kind::Manager)
        return kConditions;
    if (command.p1 != 0x9F || command.p2 != 0x7F)
        return kNoReference;
    return Exact(command, activid::Cplc());
}

ResponseApdu ReadAppletData(const StatePtr& state, Card&, const CommandApdu& command)
{
    const Applet* applet = Selected(state);
    if (applet == nullptr)
        return kConditions;
    return Exact(command, applet->properties);
}

// The PIN, its counter and the verified flag belong to the card and not to an applet, so this
// works whatever is selected, and a SELECT does not undo it.
ResponseApdu Verify(const StatePtr& state, Card&, const CommandApdu& command)
{
    if (command.p1 != 0 || command.p2 != 0)
        return kWrongP1P2;
    // Without data this is a query that costs no try. A pending forced change is reported first,
    // even if the PIN is verified; otherwise three tries left answer 63C3.
    if (command.data.empty())
    {
        if (state->mustChange)
            return kNotInitialised;
        return state->verified ? kOk : static_cast<uint16_t>(0x63C0 | state->tries);
    }
    // Checked before the comparison, so the right PIN is refused too once the tries are used up.
    // Among these handlers, Unblock is the one that brings a blocked PIN back.
    if (state->tries == 0)
        return kBlocked;
    if (command.data != state->pin)
    {
        state->verified = false;
        // The last wrong try takes the counter from 1 to 0 and answers 63C0; the next attempt gets
        // 6983.
        --state->tries;
        return static_cast<uint16_t>(0x63C0 | state->tries);
    }
    state->tries = state->maxTries;
    state->verified = true;
    // The factory's initial PIN proves the SO for setting the SO key.
    if (state->pin == FromHex("3538323033393137"))
        state->soProven = true;
    return kOk;
}

// CHANGE: the stored PIN, then the new one.
ResponseApdu Change(const StatePtr& state, Card&, const CommandApdu& command)
{
    if (command.p1 != 0x01 || command.p2 != 0x00)
        return kWrongP1P2;
    if (state->tries == 0)
        return kBlocked;
    const Bytes& d = command.data;
    // No separator stands between the two PINs; the length of the stored one marks the split. With
    // 1234 stored, the data 123456789 sets 56789. Data no longer than the stored PIN has no new
    // one and counts as a wrong try.
    if (d.size() <= state->pin.size() || !std::equal(state->pin.begin(), state->pin.end(), d.begin()))
    {
        state->verified = false;
        state->tries = std::max(0, state->tries - 1);
        return static_cast<uint16_t>(0x63C0 | state->tries);
    }
    const Bytes fresh(d.begin() + static_cast<long>(state->pin.size()), d.end());
    // The old PIN was right at this point, so a new one outside 4 to 8 bytes is refused without
    // costing a try.
    if (fresh.size() < 4 || fresh.size() > 8)
        return kWrongData;
    state->pin = fresh;
    state->tries = state->maxTries;
    state->verified = true;
    // Changing the PIN is what ends a forced change; Verify and Unblock leave the flag as it is.
    state->mustChange = false;
    return kOk;
}

ResponseApdu GetChallenge(const StatePtr& state, Card&, const CommandApdu& command)
{
    if (!command.data.empty() || command.ne != 8)
        return kWrongLength;
    // Kept for the next Unblock; a second request replaces the first challenge.
    state->challenge = Bytes(8);
    RAND_bytes(state->challenge.data(), 8);
    return ResponseApdu(state->challenge);
}

// Triple DES (two keys), ECB, of one block.
Bytes Encipher(const Bytes& key, const Bytes& block)
{
    // Room for one block more than the input, as EVP_EncryptUpdate may need it in general. With
    // padding off an 8-byte block gives 8 bytes, and the result is cut to that length.
    Bytes out(block.size() + 8);
    int length = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx && EVP_EncryptInit_ex(ctx, EVP_des_ede_ecb(), nullptr, key.data(), nullptr) == 1 &&
        EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
        EVP_EncryptUpdate(ctx, out.data(), &length, block.data(), static_cast<int>(block.size())) == 1)
        out.resize(static_cast<size_t>(length));
    else
        out.clear();
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// The first 8 bytes are the challenge enciphered under the SO key, the rest an optional new PIN.
ResponseApdu Unblock(const StatePtr& state, const CommandApdu& command)
{
    const Bytes& d = command.data;
    if (d.size() < 8)
        return kWrongLength;
    // Taken out of the state before it is compared, so a challenge serves one attempt, right or
    // wrong. Data shorter than 8 bytes is refused earlier and leaves it in place.
    const Bytes challenge = state->challenge;
    state->challenge.clear();
    if (challenge.empty())
        return kConditions;
    // A failed encipherment gives empty bytes, which cannot equal the 8 received, so it is refused
    // like a wrong cryptogram. The PIN's tries are not touched.
    if (Encipher(state->soKey, challenge) != Bytes(d.begin(), d.begin() + 8))
        return kNotSatisfied;
    state->soProven = true;
    const Bytes fresh(d.begin() + 8, d.end());
    // With the cryptogram alone the PIN stays and just its tries are restored. A new PIN of a
    // wrong length fails before the tries are reset.
    if (!fresh.empty())
    {
        if (fresh.size() < 4 || fresh.size() > 8)
            return kWrongData;
        state->pin = fresh;
    }
    state->tries = state->maxTries;
    return kOk;
}

// The PIN is checked here for both halves, so a first half is not stored without it.
ResponseApdu RawRsa(const StatePtr& state, const CommandApdu& command)
{
    Applet* applet = Selected(state);
    if (applet == nullptr || applet->kind != Applet::Kind::Pki)
        return kConditions;
    if (!state->verified)
        return kNotSatisfied;
    if (command.p1 == 0x80)
    {
        applet->firstHalf = command.data;
        return kOk;
    }
    if (command.p1 != 0x00)
        return kWrongP1P2;
    // For a block sent whole the stored half is empty and the join gives the command's data
    // unchanged. A 2048-bit block can come as 128 bytes with P1 80 and 128 with P1 00.
    const Bytes input = Concat(applet->firstHalf, command.data);
    applet->firstHalf.clear();
    Bytes out;
    if (!applet->key || !applet->key->Decipher(Mechanism::RsaRaw, "", input, out))
        return kWrongData;
    return ResponseApdu(out);
}

// 80 42: UNBLOCK of a cryptogram and a PIN, or raw RSA of a block or its
// halves.
ResponseApdu Compute(const StatePtr& state, Card&, const CommandApdu& command)
{
    // P1 is tested as well as the length, so a first half goes to RSA even when it is shorter than
    // the limit.
    if (command.p1 == 0x80 || command.data.size() >= kUnblockLimit)
        return RawRsa(state, command);
    return Unblock(state, command);
}

// Needs no PIN. It affects the answer to the empty VERIFY; a VERIFY with the right PIN still
// succeeds.
ResponseApdu ForceChange(const StatePtr& state, Card&, const CommandApdu& command)
{
    if (command.data != Bytes{0x00})
        return kWrongData;
    state->mustChange = true;
    return kOk;
}

ResponseApdu Generate(const StatePtr& state, Card&, const CommandApdu& command)
{
    Applet* applet = Selected(state);
    if (applet == nullptr || applet->kind != Applet::Kind::Pki)
        return kConditions;
    if (!state->verified)
        return kNotSatisfied;
    if (command.data.empty() || command.data.size() > 4)
        return kWrongData;
    // The card makes keys of the exponent 65537.
    if (command.data != Bytes{0x01, 0x00, 0x01} && command.data != Bytes{0x00, 0x01, 0x00, 0x01})
        return kWrongData;
    // The key itself is free of a PIN condition because RawRsa checks the verified flag before
    // using it.
    std::unique_ptr<Key> key = Key::GenerateRsa(0x01, applet->keyBits, kUsageDecipher | kUsageSign, kAlways);
    Bytes modulus, exponent;
    if (!key || !key->RsaPublicParts(modulus, exponent))
        return 0x6F00;
    // The old key is replaced after the new one has given its public parts, so a failure before
    // this keeps the old key.
    applet->key = std::move(key);
    return ResponseApdu(modulus);
}

// The dP the primes give with the exponent 65537: the card takes keys of
// that exponent.
Bytes ExponentP(EVP_PKEY* pair)
{
    BIGNUM* dp = nullptr;
    Bytes out;
    // OpenSSL allocates the number because dp is null, so it is freed below; on failure the result
    // is empty.
    if (EVP_PKEY_get_bn_param(pair, OSSL_PKEY_PARAM_RSA_EXPONENT1, &dp) == 1)
    {
        out.resize(static_cast<size_t>(BN_num_bytes(dp)));
        BN_bn2bin(dp, out.data());
    }
    BN_clear_free(dp);
    return out;
}

// The second data byte chooses the form: 81 sets the SO key, A3 brings one part of an RSA key for
// the selected PKI applet.
ResponseApdu PutKey(const StatePtr& state, Card&, const CommandApdu& command)
{
    const Bytes& d = command.data;
    // This form is 00 81 10, the 16 key bytes and a closing 00, 20 bytes in all. It depends on
    // soProven and not on the selected applet or the PIN.
    if (d.size() >= 3 && d[0] == 0x00 && d[1] == 0x81)
    {
        // The SO key.
        if (command.p1 != 0x00 || d.size() != 4 + 16 || d[2] != 0x10 || d.back() != 0x00)
            return kWrongData;
        if (!state->soProven)
            return kNotSatisfied;
        state->soKey = Bytes(d.begin() + 3, d.begin() + 19);
        return kOk;
    }
    Applet* applet = Selected(state);
    if (applet == nullptr || applet->kind != Applet::Kind::Pki)
        return kConditions;
    if (!state->verified)
        return kNotSatisfied;
    // A part is 00 A3, its length, its bytes and a closing 00. A prime of 128 bytes has length
    // byte 80 and makes 132 bytes; 00 A3 00 00 is an empty part.
    if (d.size() < 4 || d[0] != 0x00 || d[1] != 0xA3 || d.size() != 4u + d[2] || d.back() != 0x00)
        return kWrongData;
    applet->components.emplace_back(d.begin() + 3, d.end() - 1);
    // P1 01 says that more parts follow, so the first four come with it and the fifth with another
    // P1.
    if (command.p1 == 0x01)
        return applet->components.size() < 5 ? kOk : kWrongData;
    std::vector<Bytes> parts;
    // The swap empties the collected list whatever comes of this key, so the next one starts from
    // its first part.
    parts.swap(applet->components);
    if (parts.size() != 5)
        return kWrongData;
    // Five empty parts delete the key.
    if (std::all_of(parts.begin(), parts.end(), [](const Bytes& part) { return part.empty(); }))
    {
        applet->key.reset();
        return kOk;
    }
    EVP_PKEY* pair = RsaFromPrimes(parts[0], parts[1]);
    Bytes given = parts[2];
    // BN_bn2bin gives no leading zeros, so those of the received dP are removed before the two are
    // compared.
    given.erase(given.begin(), std::find_if(given.begin(), given.end(), [](uint8_t b) { return b != 0; }));
    // A dP that does not belong to these primes in this order is refused, and the applet keeps the
    // key it had.
    if (pair == nullptr || ExponentP(pair) != given)
    {
        EVP_PKEY_free(pair);
        return kWrongData;
    }
    applet->key = std::make_unique<Key>(0x01, pair, kUsageDecipher | kUsageSign, kAlways);
    return kOk;
}

// READ BUFFER and WRITE BUFFER of the selected container.
Bytes* BufferOf(const StatePtr& state, uint8_t number)
{
    // Null stands for both a wrong applet and an unknown buffer number; reading and writing answer
    // both with 6A88.
    Applet* applet = Selected(state);
    if (applet == nullptr || applet->kind != Applet::Kind::Container)
        return nullptr;
    return number == 1 ? &applet->tags : number == 2 ? &applet->values : nullptr;
}

ResponseApdu ReadBuffer(const StatePtr& state, Card&, const CommandApdu& command)
{
    if (command.data.size() != 2)
        return kWrongLength;
    Bytes* buffer = BufferOf(state, command.data[0]);
    if (buffer == nullptr)
        return kNoReference;
    // P1 and P2 form the offset, high byte first: 01 and 10 give 272. The length is a single byte,
    // so one command reads at most 255 bytes.
    const size_t offset = static_cast<size_t>(command.p1 << 8 | command.p2);
    const size_t length = command.data[1];
    // A read may end exactly at the end of the buffer; one byte more refuses the whole read
    // instead of shortening it.
    if (offset + length > buffer->size())
        return kWrongP1P2;
    return ResponseApdu(Bytes(buffer->begin() + static_cast<long>(offset),
                              buffer->begin() + static_cast<long>(offset + length)));
}

ResponseApdu WriteBuffer(const StatePtr& state, Card&, const CommandApdu& command)
{
    if (command.data.empty())
        return kWrongLength;
    Bytes* buffer = BufferOf(state, command.data[0]);
    if (buffer == nullptr)
        return kNoReference;
    if (!state->verified)
        return kNotSatisfied;
    // A nonzero value is itself the status word to answer, which lets the holder of the state make
    // writes fail. It takes effect after the PIN check.
    if (state->refuseWrites != 0)
        return state->refuseWrites;
    const size_t offset = static_cast<size_t>(command.p1 << 8 | command.p2);
    // The first data byte is the buffer number, hence the 1 taken off. Data that does not fit is
    // refused before anything is copied, as the buffer does not grow.
    if (offset + command.data.size() - 1 > buffer->size())
        return kNoRoom;
    std::copy(command.data.begin() + 1, command.data.end(), buffer->begin() + static_cast<long>(offset));
    return kOk;
}

Bytes ContainerProperties(size_t tagSize, size_t valueSize)
{
    Bytes properties(32);
    properties[0] = 0x01;
    // Sizes go low byte first, unlike the offsets in P1 and P2: 1000 is stored as E8 03.
    properties[28] = static_cast<uint8_t>(tagSize);
    properties[29] = static_cast<uint8_t>(tagSize >> 8);
    properties[30] = static_cast<uint8_t>(valueSize);
    properties[31] = static_cast<uint8_t>(valueSize >> 8);
    return properties;
}

} // namespace activid_detail

Bytes activid::DefaultSoKey()
{
    return FromHex("0102030405060708090A0B0C0D0E0F10");
}

Bytes activid::Cplc()
{
    // IC fabricator 4790, IC type 5167, OS 4791, OS date and level,
    // fabrication date, IC serial number 12345678, batch 0A0B, then the
    // module and personalisation data.
    return Concat(FromHex("9F7F2A"),
                  FromHex("4790 5167 4791 2081 3B00 6001 12345678 0A0B 0000 0000 0000 0000 "
                          "0000 0000 0000 0000 0000 0000 0000 0000 0000"));
}

Personality ActivIdCard(std::shared_ptr<activid::State>* stateOut, bool factory)
{
    using namespace activid_detail;
    // The handlers and the caller share this one object, so a test can read or change the card's
    // state between commands.
    auto state = std::make_shared<activid::State>();
    if (stateOut != nullptr)
        *stateOut = state;
    state->pin = factory ? FromHex("3538323033393137") : Bytes{'1', '2', '3', '4'};
    // On a factory card the empty VERIFY answers 6981 until CHANGE has set another PIN.
    state->mustChange = factory;
    state->soKey = activid::DefaultSoKey();
    Applet& manager = state->applets[activid::kCardManager];
    manager.kind = Applet::Kind::Manager;
    manager.properties = FromHex("0101");
    for (uint8_t slot = 0; slot < 2; ++slot)
    {
        Bytes aid = activid::kPkiApplet;
        // The slots differ in the last AID byte, 00 for the 2048-bit applet and 01 for the
        // 1024-bit one. Both start without a generated or imported key.
        aid.back() = slot;
        Applet& pki = state->applets[aid];
        pki.kind = Applet::Kind::Pki;
        pki.keyBits = slot == 0 ? 2048 : 1024;
        pki.properties = FromHex(slot == 0 ? "02080000" : "02040000");
    }
    Applet& data = state->applets[activid::kDataApplet];
    data.kind = Applet::Kind::Data;
    data.properties = Bytes{'u', 'v', 'n', ' ', 'd', 'a', 't', 'a'};
    Applet& container = state->applets[activid::kContainer];
    container.kind = Applet::Kind::Container;
    container.properties = ContainerProperties(activid::kTagBufferSize, activid::kValueBufferSize);
    // Both buffers get their full size here, because reads and writes are checked against that
    // size.
    container.tags = Bytes(activid::kTagBufferSize);
    container.values = Bytes(activid::kValueBufferSize);

    Personality p;
    p.name = "activid";
    p.atr = FromHex(activid::kAtr);
    p.protocol = 1;
    p.cla = 0x80;
    p.isoClassToo = true;
    // Turns a handler that takes the state into one with the card's handler signature. Each result
    // holds its own shared pointer, which keeps the state alive after this function returns.
    auto bind = [state](ResponseApdu (*handler)(const StatePtr&, Card&, const CommandApdu&))
    { return [state, handler](Card& c, const CommandApdu& a) { return handler(state, c, a); }; };
    p.handlers = {
        {0xA4, bind(Select)},  {0xCA, bind(GetData)},     {0x56, bind(ReadAppletData)},
        {0x20, bind(Verify)},  {0x24, bind(Change)},      {0x84, bind(GetChallenge)},
        {0x42, bind(Compute)}, {0x26, bind(ForceChange)}, {0x46, bind(Generate)},
        {0xD8, bind(PutKey)},  {0x52, bind(ReadBuffer)},  {0x58, bind(WriteBuffer)},
    };
    return p;
}

std::unique_ptr<Card> MakeActivIdCard(std::shared_ptr<activid::State>* state, bool factory)
{
    return std::make_unique<Card>(ActivIdCard(state, factory));
}

} // namespace cardsim
