// The Gemplus and Gemalto personalities (see GemplusCards.h), written from
// ISO 7816-4/-8 and the family's public description of its commands.
#include "cardsim/gemplus/GemplusCards.h"

#include "cardsim/AtrOnlyCards.h"
#include "cardsim/CardImage.h"
#include "cardsim/IsoCommands.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

namespace cardsim
{
namespace
{

using StatePtr = std::shared_ptr<gemplus::State>;

const Bytes kGemplusIdPrimeAid = FromHex("A0 00 00 00 18 80 00 00 00 06 62 41 51");
const Bytes kGemplusJavaAid = FromHex("A0 00 00 00 18 0C 00 00 01 63 42 00");
const Bytes kGemplusManagerAid = FromHex("A0 00 00 00 18 43 4D 00");

constexpr uint16_t kGemplusNoReference = 0x6A88;
constexpr uint16_t kGemplusWrongData = 0x6A80;
constexpr uint16_t kGemplusNoClass = 0x6E00;

// A compact security condition of an access rule.
uint8_t Condition(uint8_t access, bool secure)
{
    if (access == kAlways)
        return secure ? 0x40 : 0x00;
    if (access == kNever)
        return 0xFF;
    return static_cast<uint8_t>((secure ? 0x40 : 0x00) | 0x10 | (access & 0x0F));
}

// The control parameters of the family: size 81 02, descriptor 82, id 83,
// DF name 84, compact security attributes 8C (mode: read b1, update b2).
Bytes ControlParameters(const File& file, bool secure)
{
    Bytes inner;
    if (!file.IsDf())
    {
        const size_t size = file.content.size();
        inner = Tlv(0x81, {static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)});
        inner = Concat(inner, Tlv(0x82, {0x01}));
    }
    else
        inner = Tlv(0x82, {0x38});
    inner = Concat(inner, Tlv(0x83, {static_cast<uint8_t>(file.fid >> 8), static_cast<uint8_t>(file.fid)}));
    if (file.IsDf() && !file.dfName.empty())
        inner = Concat(inner, Tlv(0x84, file.dfName));
    inner = Concat(
        inner, Tlv(0x8C, {0x03, Condition(file.updateAccess, secure), Condition(file.readAccess, secure)}));
    return Tlv(0x62, inner);
}

Handler FamilySelect(const StatePtr& state)
{
    return [state](Card& card, const CommandApdu& command) -> ResponseApdu
    {
        const ResponseApdu selected = iso::Select(card, command);
        if (selected.sw != 0x9000 || (command.p2 & 0x0C) == 0x0C)
            return selected;
        // An applet chosen by its AID answers no data.
        if (command.p1 == 0x04)
            return ResponseApdu(0x9000);
        FileSystem& files = card.Files();
        const File* file = files.CurrentEf() != nullptr ? files.CurrentEf() : files.CurrentDf();
        return ResponseApdu(ControlParameters(*file, state->secureFiles.count(file->fid) != 0));
    };
}

// READ and UPDATE BINARY of a file of secure messaging only come wrapped
// (the channel has checked and unwrapped them by then).
Handler FamilyBinary(const StatePtr& state, ResponseApdu (*handler)(Card&, const CommandApdu&))
{
    return [state, handler](Card& card, const CommandApdu& command) -> ResponseApdu
    {
        const File* ef = card.Files().CurrentEf();
        if ((command.p1 & 0x80) == 0 && ef != nullptr && state->secureFiles.count(ef->fid) != 0 &&
            (command.cla & 0x0C) == 0)
            return card.Sw().securityStatus;
        return handler(card, command);
    };
}

// A binary command of a GPK: P1-P2 count 4-byte words.
Handler InWords(ResponseApdu (*handler)(Card&, const CommandApdu&))
{
    return [handler](Card& card, const CommandApdu& command) -> ResponseApdu
    {
        if (command.p1 & 0x80)
            return card.Sw().wrongP1P2;
        const unsigned offset = 4u * (static_cast<unsigned>(command.p1) << 8 | command.p2);
        if (offset > 0x7FFF)
            return card.Sw().wrongOffset;
        CommandApdu bytes = command;
        bytes.p1 = static_cast<uint8_t>(offset >> 8);
        bytes.p2 = static_cast<uint8_t>(offset);
        return handler(card, bytes);
    };
}

// The element that follows the control reference template of a GET DATA
// 00 CB list, with its tag and value.
bool ListObject(const Bytes& data, size_t at, unsigned& tag, Bytes& value)
{
    if (at + 2 > data.size())
        return false;
    tag = data[at++];
    if ((tag & 0x1F) == 0x1F)
        tag = tag << 8 | data[at++];
    if (at >= data.size())
        return false;
    const size_t length = data[at++];
    if (length >= 0x80 || at + length > data.size())
        return false;
    value.assign(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + length));
    return true;
}

// The public key of a reference as the card answers it: the request's
// control reference template, then the key's 7F 49; an empty container
// answers its template without components.
ResponseApdu PublicKeyObject(Card& card, const gemplus::State& state, uint8_t reference, const Bytes& header,
                             const Bytes& asked)
{
    Key* key = card.FindKey(reference);
    if (key == nullptr)
    {
        if (state.keys.containers.count(reference) == 0)
            return kGemplusNoReference;
        return ResponseApdu(Concat(header, {0x7F, 0x49, 0x00}));
    }
    const Bytes inner = gemplus::PublicKeyTemplate(*key, asked);
    if (inner.empty())
        return kGemplusNoReference;
    return ResponseApdu(Concat(header, inner));
}

// The domain parameter of an EC key: A6 03 83 01 kk 7F 49 02 tag 00
// answers A6 03 83 01 kk 7F 49 { tag value }.
ResponseApdu DomainObject(Card& card, const Bytes& data)
{
    Key* key = card.FindKey(data[4]);
    if (key == nullptr)
        return kGemplusNoReference;
    const Bytes value = gemplus::DomainParameter(*key, data[8]);
    if (value.empty())
        return kGemplusNoReference;
    return ResponseApdu(Concat(Bytes(data.begin(), data.begin() + 5), Tlv(0x7F49, Tlv(data[8], value))));
}

// GET DATA 00 CB 00 FF: the template of the data field names what is asked.
Handler ListedData(const StatePtr& state)
{
    return [state](Card& card, const CommandApdu& command) -> ResponseApdu
    {
        if (command.p1 != 0x00 || command.p2 != 0xFF)
            return card.Sw().wrongP1P2;
        const Bytes& data = command.data;
        if (data.size() >= 5 && data[0] == 0xA0 && data[2] == 0x83 && data[3] == 0x01)
        {
            Pin* pin = card.FindPin(data[4]);
            if (pin == nullptr)
                return kGemplusNoReference;
            // The PIN's reference, its security attributes (mode and three
            // conditions) and its tries.
            Bytes inner = Tlv(0x83, {pin->reference});
            inner = Concat(inner, Tlv(0x8C, {0x07, 0x00, 0x00, 0x00}));
            inner = Concat(inner, Tlv(0xDF21, {static_cast<uint8_t>(pin->tries),
                                               static_cast<uint8_t>(pin->maxTries), 0x00, 0x00}));
            return ResponseApdu(Tlv(0xA0, inner));
        }
        if (data.size() == 5 && data[0] == 0x7B && data[1] == 0x03 && data[2] == 0x80 && data[3] == 0x01)
        {
            // Environment 1 authenticates with the user PIN.
            if (data[4] != 0x01)
                return kGemplusNoReference;
            const Bytes at = Tlv(0xA4, {0x83, 0x01, gemplus::kPin, 0x95, 0x01, 0x08});
            return ResponseApdu(Tlv(0x7B, Concat(Tlv(0x80, {data[4]}), at)));
        }
        if (data.size() >= 8 && data[0] == 0xB6 && data[1] == 0x03 && data[2] == 0x83 && data[3] == 0x01 &&
            data[5] == 0x7F && data[6] == 0x49)
        {
            const Bytes header(data.begin(), data.begin() + 5);
            Bytes asked;
            if (data[7] == 0x80 && data.size() == 8)
                asked = {0x80};
            else
            {
                unsigned tag = 0;
                Bytes value;
                if (!ListObject(data, 5, tag, value))
                    return kGemplusWrongData;
                asked = value;
            }
            return PublicKeyObject(card, *state, data[4], header, asked);
        }
        if (data.size() == 10 && data[0] == 0xA6 && data[1] == 0x03 && data[2] == 0x83 && data[3] == 0x01 &&
            data[5] == 0x7F && data[6] == 0x49 && data[7] == 0x02 && data[9] == 0x00)
            return DomainObject(card, data);
        return kGemplusNoReference;
    };
}

// GET DATA 00 CA of the applet: DF30, the version object.
Handler AppletData(const StatePtr& state)
{
    return [state](Card& card, const CommandApdu& command) -> ResponseApdu
    {
        if (command.p1 != 0xDF || command.p2 != 0x30)
            return card.Sw().referenceNotFound;
        return ResponseApdu(Tlv(0xDF30, Bytes(state->version.begin(), state->version.end())));
    };
}

// The GlobalPlatform GET DATA 80 CA 9F7F of the card manager.
Handler CplcData(const StatePtr& state)
{
    return [state](Card& card, const CommandApdu& command) -> ResponseApdu
    {
        if (command.p1 != 0x9F || command.p2 != 0x7F)
            return card.Sw().referenceNotFound;
        return ResponseApdu(state->cplc);
    };
}

// The class-80 PIN commands of applets that have them: a length byte, the
// first value, the second; as the ISO command with both values.
Handler ExtendedPinCommand(const StatePtr& state, ResponseApdu (*handler)(Card&, const CommandApdu&))
{
    return [state, handler](Card& card, const CommandApdu& command) -> ResponseApdu
    {
        if (!state->extendedPinCommands)
            return kGemplusNoClass;
        if (command.data.empty() || command.data[0] + 1u > command.data.size())
            return card.Sw().wrongLength;
        const size_t first = command.data[0];
        const Pin* checked = card.FindPin(command.ins == 0x24 ? command.p2 : 0);
        if (command.ins == 0x2C)
        {
            const Pin* target = card.FindPin(command.p2);
            checked = target != nullptr ? card.FindPin(target->unblockReference) : nullptr;
        }
        if (checked == nullptr)
            return kGemplusNoReference;
        // The ISO command compares the first block of its stored length.
        if (first != checked->value.size())
            return static_cast<uint16_t>(card.Sw().counter | std::max(checked->tries, 0));
        CommandApdu plain = command;
        plain.cla = 0x00;
        plain.data.erase(plain.data.begin());
        return handler(card, plain);
    };
}

Bytes GemplusCplc(uint8_t seed)
{
    Bytes body(42);
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<uint8_t>(seed + 5 * i);
    return Concat(FromHex("9F 7F 2A"), body);
}

GemplusPersonality JavaCard(const std::string& name, const std::string& atr, const std::string& version)
{
    auto state = std::make_shared<gemplus::State>();
    state->version = version;
    // The extended commands go with applets 4 and up whose minor version
    // has an odd tens digit ("v4.31", "4.3.1.0").
    const size_t major = version.find_first_of("0123456789");
    const size_t dot = version.find('.', major == std::string::npos ? 0 : major);
    if (major != std::string::npos && dot != std::string::npos && dot + 1 < version.size())
        state->extendedPinCommands = version[major] >= '4' && ((version[dot + 1] - '0') % 2) == 1;
    uint8_t seed = 0;
    for (char c : name)
        seed = static_cast<uint8_t>(seed * 31 + static_cast<uint8_t>(c));
    state->cplc = GemplusCplc(seed);
    state->secureFiles = {gemplus::kSecureFile};
    GemplusPersonality out{AtrOnlyCard(name, atr), state};
    Personality& p = out.personality;
    p.otherCla = 0x80;
    p.handlers[0xA4] = FamilySelect(state);
    p.handlers[0xB0] = FamilyBinary(state, iso::ReadBinary);
    p.handlers[0xD6] = FamilyBinary(state, iso::UpdateBinary);
    p.handlers[0xCA] = AppletData(state);
    p.handlers[0xCB] = ListedData(state);
    p.otherClassHandlers[0xCA] = CplcData(state);
    p.otherClassHandlers[0x24] = ExtendedPinCommand(state, iso::ChangeReferenceData);
    p.otherClassHandlers[0x2C] = ExtendedPinCommand(state, iso::ResetRetryCounter);
    state->channel.masterKey = FromHex(gemplus::kMasterKeyHex);
    state->channel.cin = FromHex(gemplus::kCinHex);
    state->channel.authKey = Key::GenerateEc(0x02, "prime256v1", kUsageAuthenticate, kAlways);
    state->channel.caKey = Key::GenerateEc(0x01, "prime256v1", kUsageSign, kAlways);
    gemplus::InstallChannel(p, state);
    state->keys.deleteKeyCommand = state->extendedPinCommands;
    gemplus::InstallKeys(p, state, false);
    return out;
}

} // namespace

namespace gemplus
{

Bytes FreeFileContent()
{
    Bytes content(300);
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<uint8_t>(1 + i % 251);
    return content;
}

Bytes KeyContainersFile()
{
    std::ifstream file(TestDataPath("gemplus/key-containers.der"), std::ios::binary);
    Bytes content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    content.resize(512, 0x00);
    return content;
}

} // namespace gemplus

GemplusPersonality GemXpressoCard(const std::string& version)
{
    return JavaCard("gemxpresso", "3B7D96000080318065B0831148C883009000", version);
}

GemplusPersonality IdPrimeSisCard(const std::string& version)
{
    return JavaCard("idprime-sis", "3B7F96000080318065B0850300EF1202F0829000", version);
}

GemplusPersonality IdPrimeMdCard(const std::string& version)
{
    GemplusPersonality out = JavaCard("idprime-md", "3B7F96000080318065B084413DF6120FFE829000", version);
    gemplus::InstallIdPrime(out.personality, out.state);
    return out;
}

GemplusPersonality GpkCard(uint8_t variant)
{
    auto state = std::make_shared<gemplus::State>();
    state->gpkInfo = {0x01, variant, 0x02, 0x11, 0x05, 0x00, 0x00, 0x00, 0x01, 0x10, 0x00, 0x00, 0x27};
    state->gpkSerial = FromHex("47 50 4B 00 12 34 56 78");
    state->cplc = GemplusCplc(0x21);
    GemplusPersonality out{AtrOnlyCard("gpk", "3BA70040188065A209010352"), state};
    Personality& p = out.personality;
    p.otherCla = 0x80;
    p.handlers[0xA4] = FamilySelect(state);
    p.handlers[0xB0] = InWords(iso::ReadBinary);
    p.handlers[0xD6] = InWords(iso::UpdateBinary);
    p.otherClassHandlers[0xCA] = CplcData(state);
    p.handlers[0xCB] = ListedData(state);
    gemplus::InstallKeys(p, state, true);
    p.otherClassHandlers[0xC0] = [state](Card& card, const CommandApdu& command) -> ResponseApdu
    {
        if (command.p1 != 0x02)
            return card.Sw().wrongP1P2;
        if (command.p2 == 0xA4)
            return ResponseApdu(state->gpkInfo);
        if (command.p2 == 0xA0)
            return ResponseApdu(state->gpkSerial);
        return card.Sw().wrongP1P2;
    };
    return out;
}

bool GemplusCardByName(const std::string& name, GemplusPersonality* out)
{
    if (name == "gemxpresso")
        *out = GemXpressoCard();
    else if (name == "idprime-sis")
        *out = IdPrimeSisCard();
    else if (name == "idprime-md")
        *out = IdPrimeMdCard();
    else if (name == "gpk")
        *out = GpkCard();
    else
        return false;
    return true;
}

std::unique_ptr<Card> MakeGemplusCard(const GemplusPersonality& personality, bool withKey)
{
    auto card = std::make_unique<Card>(personality.personality);
    const bool gpk = personality.personality.name == "gpk";
    File& mf = card->Files().Mf();
    // The card manager answers to its AID.
    mf.dfName = kGemplusManagerAid;
    const Bytes& aid = personality.personality.name == "idprime-md" ? kGemplusIdPrimeAid : kGemplusJavaAid;
    File& application = mf.AddDf(gemplus::kApplication, gpk ? Bytes{} : aid);
    Bytes free = gemplus::FreeFileContent();
    // A GPK's files are 4096 bytes; an applet's the size it was made with.
    free.resize(gpk ? 4096 : 1000, 0x00);
    application.AddTransparent(gemplus::kFreeFile, free);
    File& pinFile =
        application.AddTransparent(gemplus::kPinFile, FromHex("50 49 4E 2D 70 72 6F 74 65 63 74"));
    pinFile.readAccess = gemplus::kPin;
    application.AddTransparent(gemplus::kSecureFile, FromHex("53 4D"));
    application.AddTransparent(gemplus::kContainers, gemplus::KeyContainersFile());
    if (!gpk)
    {
        // EF(CIN) of the Java-card applet; an IDPrime MD card has that
        // applet beside its own.
        File& javaApplet = aid == kGemplusJavaAid ? application : mf.AddDf(0x5016, kGemplusJavaAid);
        javaApplet.AddTransparent(gemplus::kCinFile, FromHex(gemplus::kCinHex));
    }
    // A GPK's files are all of 4096 bytes.
    if (gpk)
        for (const auto& file : application.Children())
            file->content.resize(4096, 0x00);
    if (personality.personality.name == "idprime-md")
        gemplus::AddIdPrimeFiles(*card, *personality.state);
    Pin& puk = card->AddPin(gemplus::kPuk, gemplus::kPukValue, 3);
    puk.maxLength = 16;
    Pin& pin = card->AddPin(gemplus::kPin, gemplus::kPinValue, 3);
    pin.maxLength = 16;
    pin.unblockReference = gemplus::kPuk;
    if (withKey)
    {
        // The key of tests/data/gemplus (generation would cost each test).
        FILE* pem = std::fopen(TestDataPath("gemplus/rsa-key.pem").c_str(), "r");
        EVP_PKEY* pair = pem != nullptr ? PEM_read_PrivateKey(pem, nullptr, nullptr, nullptr) : nullptr;
        if (pem != nullptr)
            std::fclose(pem);
        if (pair != nullptr)
            card->AddKey(std::make_unique<Key>(0x01, pair, kUsageSign | kUsageDecipher, gemplus::kPin));
    }
    // The key-agreement key of the EC channel.
    if (!gpk)
        card->AddKey(Key::GenerateEc(gemplus::kAgreementKey, "prime256v1", kUsageAgree, kAlways));
    return card;
}

} // namespace cardsim
