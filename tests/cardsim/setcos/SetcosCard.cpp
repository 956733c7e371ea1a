// The SetCOS personality (see SetcosCard.h), written from the description
// of the card's commands and ISO 7816-4/-8.
#include "cardsim/setcos/SetcosCard.h"

#include "cardsim/CardImage.h"
#include "cardsim/IsoCommands.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace cardsim
{
namespace setcos_detail
{

using StatePtr = std::shared_ptr<setcos::State>;

constexpr uint16_t kNoCurrentEf = 0x6986;
constexpr uint16_t kWrongData = 0x6A80;
constexpr uint16_t kWrongP1P2 = 0x6A86;
constexpr uint16_t kNoReference = 0x6A88;
constexpr uint16_t kConditions = 0x6985;
const Bytes kCardManager = FromHex("A000000018434D00");

Bytes Two(size_t value)
{
    return {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
}

// The bits of a big-endian number without its leading zero bits.
size_t BitLength(const Bytes& value)
{
    size_t at = 0;
    while (at < value.size() && value[at] == 0)
        ++at;
    if (at == value.size())
        return 0;
    size_t n = (value.size() - at) * 8;
    for (uint8_t top = value[at]; (top & 0x80) == 0; top = static_cast<uint8_t>(top << 1))
        --n;
    return n;
}

const Key* SelectedKey(const StatePtr& state, Card& card)
{
    const File* ef = card.Files().CurrentEf();
    if (ef == nullptr)
        return nullptr;
    const auto found = state->keyFiles.find(ef->fid);
    return found == state->keyFiles.end() ? nullptr : card.FindKey(found->second);
}

ResponseApdu Select(const StatePtr& state, Card& card, const CommandApdu& command)
{
    if (command.p1 == 0x04 && command.data == kCardManager)
        return card.Sw().ok;
    const ResponseApdu selected = iso::Select(card, command);
    if (selected.sw != card.Sw().ok)
        return selected;
    FileSystem& files = card.Files();
    const File* file = files.CurrentEf() != nullptr ? files.CurrentEf() : files.CurrentDf();
    uint8_t descriptor = 0x01;
    size_t size = file->content.size();
    if (file->IsDf())
    {
        descriptor = 0x38;
        size = 0;
    }
    else if (state->keyFiles.count(file->fid) != 0)
        descriptor = 0x11;
    if (state->version == 34)
        return ResponseApdu(Tlv(0x6F, Concat(Concat(Concat(Two(size), Two(file->fid)), {descriptor, 0, 0, 0}),
                                             {0x8A, 0x01, 0x05})));
    Bytes inner = Concat(Concat(Tlv(0x81, Two(size)), Tlv(0x82, {descriptor})), Tlv(0x83, Two(file->fid)));
    if (file->IsDf() && !file->dfName.empty())
        inner = Concat(inner, Tlv(0x84, file->dfName));
    inner = Concat(inner, Tlv(0x8A, {0x05}));
    return ResponseApdu(Tlv(0x6F, inner));
}

// GET DATA: CF the card serial; 01 nn a component of the selected key file
// behind its two-byte bit count.
ResponseApdu GetData(const StatePtr& state, Card& card, const CommandApdu& command)
{
    if (command.p1 == 0x00 && command.p2 == 0xCF)
        return ResponseApdu(FromHex(setcos::kSerial));
    if (command.p1 != 0x01 || command.p2 > 2)
        return kNoReference;
    const Key* key = SelectedKey(state, card);
    Bytes modulus, exponent;
    if (key == nullptr || !key->RsaPublicParts(modulus, exponent))
        return kNoCurrentEf;
    if (command.p2 == 0)
        return ResponseApdu(Concat(Two(32), Concat(Two(BitLength(modulus)), Two(BitLength(exponent)))));
    const Bytes& value = command.p2 == 1 ? modulus : exponent;
    return ResponseApdu(Concat(Two(BitLength(value)), value));
}

// MSE SET 41 B6/B8: the algorithm (80 01) and the key file (81 02).
ResponseApdu SecurityEnvironment(const StatePtr& state, Card& card, const CommandApdu& command)
{
    if (command.p1 != 0x41 || (command.p2 != 0xB6 && command.p2 != 0xB8))
        return kWrongP1P2;
    SecurityTemplate entry;
    const Bytes& d = command.data;
    for (size_t at = 0; at + 2 <= d.size();)
    {
        const size_t length = d[at + 1];
        if (at + 2 + length > d.size())
            return kWrongData;
        if (d[at] == 0x80 && length == 1)
        {
            entry.hasAlgorithm = true;
            entry.algorithm = d[at + 2];
        }
        else if (d[at] == 0x81 && length == 2)
        {
            const auto file = state->keyFiles.find(static_cast<uint16_t>(d[at + 2] << 8 | d[at + 3]));
            if (file == state->keyFiles.end())
                return kNoReference;
            entry.key = file->second;
        }
        else
            return kWrongData;
        at += 2 + length;
    }
    if (entry.key == 0 || card.FindKey(entry.key) == nullptr)
        return kNoReference;
    entry.set = true;
    card.Template(command.p2) = entry;
    return card.Sw().ok;
}

// PSO: a raw block to be signed may carry one zero byte in front.
ResponseApdu SecurityOperation(Card& card, const CommandApdu& command)
{
    CommandApdu iso = command;
    const SecurityTemplate& dst = card.Template(0xB6);
    if (command.p1 == 0x9E && dst.set && dst.hasAlgorithm && dst.algorithm == 0x00)
    {
        const Key* key = card.FindKey(dst.key);
        Bytes modulus, exponent;
        if (key != nullptr && key->RsaPublicParts(modulus, exponent) &&
            iso.data.size() == modulus.size() + 1 && iso.data[0] == 0x00)
            iso.data.erase(iso.data.begin());
    }
    return iso::PerformSecurityOperation(card, iso);
}

// 8C of the 4.3 and 3.4 cards: 01 nn a key component, 00 00 the raw RSA
// of the selected key file's key.
ResponseApdu Proprietary(const StatePtr& state, Card& card, const CommandApdu& command)
{
    const Key* key = SelectedKey(state, card);
    if (key == nullptr)
        return kNoCurrentEf;
    Bytes modulus, exponent;
    if (!key->RsaPublicParts(modulus, exponent))
        return kNoReference;
    if (command.p1 == 0x01)
    {
        if (command.p2 > 2)
            return kWrongP1P2;
        // Component 0: the bit sizes of modulus and exponent, unshifted.
        if (command.p2 == 0)
            return ResponseApdu(
                Concat({0x00, 0x00}, Concat(Two(BitLength(modulus)), Two(BitLength(exponent)))));
        const Bytes& value = command.p2 == 1 ? modulus : exponent;
        uint8_t shift = 0;
        for (uint8_t top = value[0]; (top & 0x80) == 0; top <<= 1)
            ++shift;
        Bytes encoded = {0x00, shift};
        for (size_t i = 0; i < value.size(); ++i)
        {
            const uint8_t next = i + 1 < value.size() ? value[i + 1] : 0;
            encoded.push_back(
                static_cast<uint8_t>(value[i] << shift | (shift != 0 ? next >> (8 - shift) : 0)));
        }
        return ResponseApdu(encoded);
    }
    if (command.p1 != 0x00 || command.p2 != 0x00)
        return kWrongP1P2;
    const Bytes& d = command.data;
    if (d.size() < 3 || d[0] != d.size() - 1 || d[1] != 0x00)
        return kWrongData;
    if (!card.Allowed(key->pin))
        return card.Sw().securityStatus;
    Bytes out;
    if (!key->Sign(Mechanism::RsaRaw, "", Bytes(d.begin() + 2, d.end()), out))
        return kWrongData;
    return ResponseApdu(Concat({static_cast<uint8_t>(out.size() + 1), 0x00}, out));
}

ResponseApdu ResetRetryCounter(Card& card, const CommandApdu& command)
{
    const Pin* pin = card.FindPin(command.p2);
    if (pin != nullptr && pin->tries > 0)
        return kConditions;
    return iso::ResetRetryCounter(card, command);
}

ResponseApdu GetChallenge(const StatePtr& state, Card&, const CommandApdu& command)
{
    if (command.p1 != 0 || command.p2 != 0 || command.ne != 8)
        return kWrongP1P2;
    state->challenge.assign(8, 0);
    RAND_bytes(state->challenge.data(), 8);
    return ResponseApdu(state->challenge);
}

// EXTERNAL AUTHENTICATE 82 00 01: the challenge enciphered under the
// administrator key.
ResponseApdu ExternalAuthenticate(const StatePtr& state, Card&, const CommandApdu& command)
{
    if (command.p1 != 0x00 || command.p2 != 0x01)
        return kWrongP1P2;
    if (state->challenge.size() != 8 || command.data.size() != 8)
        return kConditions;
    Bytes expected(8);
    int n = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_des_ede_ecb(), nullptr, state->adminKey.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, expected.data(), &n, state->challenge.data(), 8);
    EVP_CIPHER_CTX_free(ctx);
    state->challenge.clear();
    state->adminAuthenticated = expected == command.data;
    return state->adminAuthenticated ? 0x9000 : 0x6300;
}

// LIST FILES: P2 01 the DFs, 02 the EFs of the current DF, as identifiers.
ResponseApdu ListFiles(Card& card, const CommandApdu& command)
{
    if (command.p1 != 0 || (command.p2 != 0x01 && command.p2 != 0x02))
        return kWrongP1P2;
    File* df = card.Files().CurrentDf();
    Bytes ids;
    for (const auto& child : df->Children())
        if (child->IsDf() == (command.p2 == 0x01))
            ids = Concat(ids, Two(child->fid));
    if (ids.empty())
        return 0x6A82;
    return ResponseApdu(ids);
}

} // namespace setcos_detail

Personality SetcosCard(std::shared_ptr<setcos::State>* stateOut, int version)
{
    using namespace setcos_detail;
    auto state = std::make_shared<setcos::State>();
    state->version = version;
    if (stateOut != nullptr)
        *stateOut = state;
    Personality p;
    p.name = "setcos";
    p.atr = FromHex(setcos::kAtr);
    p.protocol = 0;
    p.cla = 0x00;
    p.otherCla = 0x80;
    p.algorithms = {{0x00, {Mechanism::RsaRaw, ""}}, {0x02, {Mechanism::RsaPkcs1, ""}}};
    p.handlers = {
        {0xA4, [state](Card& c, const CommandApdu& a) { return Select(state, c, a); }},
        {0xB0, iso::ReadBinary},
        {0xD6, iso::UpdateBinary},
        {0x20, iso::Verify},
        {0x24, iso::ChangeReferenceData},
        {0x2C, ResetRetryCounter},
        {0x22, [state](Card& c, const CommandApdu& a) { return SecurityEnvironment(state, c, a); }},
        {0x2A, SecurityOperation},
        {0xCA, [state](Card& c, const CommandApdu& a) { return GetData(state, c, a); }},
        {0x84, [state](Card& c, const CommandApdu& a) { return GetChallenge(state, c, a); }},
        {0x82, [state](Card& c, const CommandApdu& a) { return ExternalAuthenticate(state, c, a); }},
    };
    p.otherClassHandlers = {{0xAA, ListFiles}};
    if (version != 44)
    {
        p.atr = FromHex(version == 34 ? setcos::kAtr34 : setcos::kAtr43);
        p.cla = version == 34 ? 0xA0 : 0x80;
        p.isoClassToo = true;
        p.handlers.erase(0x22);
        p.handlers.erase(0x2A);
        p.handlers.erase(0xCA);
        p.handlers[0x8C] = [state](Card& c, const CommandApdu& a) { return Proprietary(state, c, a); };
    }
    return p;
}

std::unique_ptr<Card> MakeSetcosCard(const std::string& image, std::string* error,
                                     std::shared_ptr<setcos::State>* stateOut, int version)
{
    std::shared_ptr<setcos::State> state;
    auto card = std::make_unique<Card>(SetcosCard(&state, version));
    const char* standard = version == 44 ? "setcos/image-44.txt" : "setcos/image-43.txt";
    if (!LoadCardImage(*card, TestDataPath(image.empty() ? standard : image), error))
        return nullptr;
    File* application = card->Files().Mf().Child(setcos::kApplication);
    if (application == nullptr || application->Child(setcos::kKeyFile) == nullptr)
    {
        *error = "the image has no key file 5015 4B01";
        return nullptr;
    }
    state->keyFiles[setcos::kKeyFile] = setcos::kKeyReference;
    if (stateOut != nullptr)
        *stateOut = state;
    return card;
}

} // namespace cardsim
