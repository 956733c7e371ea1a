// The ACS personality (see AcsCard.h).
#include "cardsim/acs/AcsCard.h"

#include "cardsim/CardImage.h"
#include "cardsim/IsoCommands.h"

namespace cardsim
{
namespace
{

using StatePtr = std::shared_ptr<acs::State>;

constexpr uint8_t kOwnClass = 0xC0;

// The low five bits are ignored: C0 to DF count as the card's own class, 00 and 80 do not.
bool OwnClass(const CommandApdu& command)
{
    return (command.cla & 0xE0) == kOwnClass;
}

// SELECT: by AID in class 00, by a 2-byte file id in class C0.
ResponseApdu Select(Card& card, const CommandApdu& command)
{
    if (!OwnClass(command))
    {
        if (command.p1 != 0x04)
            return card.Sw().wrongP1P2;
        // P2 0C asks the shared SELECT for no file information, so this card can form its own
        // answer.
        CommandApdu quiet = command;
        quiet.p2 = 0x0C;
        return iso::Select(card, quiet);
    }
    if (command.p1 != 0x00 || command.p2 != 0x00)
        return card.Sw().wrongP1P2;
    if (command.data.size() != 2)
        return card.Sw().lcInconsistent;
    CommandApdu quiet = command;
    quiet.p2 = 0x0C;
    const ResponseApdu selected = iso::Select(card, quiet);
    if (selected.sw != card.Sw().ok)
        return selected;
    // Without a current EF the selection was a DF, which answers size 0 and type 38. An EF 5001 of
    // 300 bytes answers 00 00 01 2C 50 01 01 00.
    const File* ef = card.Files().CurrentEf();
    const size_t size = ef != nullptr ? ef->content.size() : 0;
    return ResponseApdu(Bytes{0x00, 0x00, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size),
                              command.data[0], command.data[1],
                              static_cast<uint8_t>(ef != nullptr ? 0x01 : 0x38), 0x00});
}

// Commands of the card's own class only.
Handler OwnClassOnly(ResponseApdu (*handler)(Card&, const CommandApdu&))
{
    // The lambda keeps the function pointer by value, so the wrapped handler stays usable after
    // this call returns.
    return [handler](Card& card, const CommandApdu& command) -> ResponseApdu
    {
        if (!OwnClass(command))
            return card.Sw().claNotSupported;
        return handler(card, command);
    };
}

// Builds the answer from the PIN's settings: one padded to 8 bytes gives 04 in byte 1 and 08 in
// byte 4, one without padding gives 00 and its maximum length.
ResponseApdu PinPolicy(Card& card, const CommandApdu& command)
{
    if (command.p1 != 0x00)
        return card.Sw().wrongP1P2;
    const Pin* pin = card.FindPin(command.p2);
    if (pin == nullptr)
        return card.Sw().referenceNotFound;
    Bytes policy(32, 0x00);
    policy[1] = pin->padLength != 0 ? 0x04 : 0x00;
    policy[3] = static_cast<uint8_t>(pin->minLength);
    policy[4] = static_cast<uint8_t>(pin->padLength != 0 ? pin->padLength : pin->maxLength);
    policy[24] = pin->padByte;
    return ResponseApdu(policy);
}

// The key a command names, checked for its size class, its use and its PIN;
// 0 or the status word that refuses it.
uint16_t UsableKey(Card& card, uint8_t number, uint8_t sizeClass, unsigned usage, Key** out)
{
    // The order of the checks decides which status word a command gets when several fail; the PIN
    // comes last. The out pointer is written on success alone.
    Key* key = card.FindKey(number);
    if (key == nullptr || !key->IsRsa())
        return card.Sw().referenceNotFound;
    // The size class must fit the key exactly: class 3 is taken for a 128-byte modulus and refused
    // for one of 256. An unknown class gives 0 and is refused too.
    if (acs::ModulusOfClass(sizeClass) != key->Size())
        return card.Sw().wrongP1P2;
    if ((key->usage & usage) == 0)
        return card.Sw().conditions;
    if (!card.Allowed(key->pin))
        return card.Sw().securityStatus;
    *out = key;
    return 0;
}

// The handler shares ownership of the state, because a cryptogram in two halves has to be kept
// from one command to the next.
Handler Decrypt(const StatePtr& state)
{
    return [state](Card& card, const CommandApdu& command) -> ResponseApdu
    {
        if (!OwnClass(command))
            return card.Sw().claNotSupported;
        Key* key = nullptr;
        // Bit 7 of P1 is masked off to get the key number: 81 means key 1 with a first half, 01
        // means key 1 with the last or only part.
        if (const uint16_t refused = UsableKey(card, command.p1 & 0x7F, command.p2, kUsageDecipher, &key))
        {
            // A refusal drops a waiting half, so the next command is not joined to data from a
            // broken sequence.
            state->halfPending = false;
            return refused;
        }
        if (command.p1 & 0x80)
        {
            // A repeated first half replaces the earlier one and is not added to it.
            state->firstHalf = command.data;
            state->halfPending = true;
            return card.Sw().ok;
        }
        Bytes cryptogram = state->halfPending ? Concat(state->firstHalf, command.data) : command.data;
        // Cleared before the key is used, so a failed decipherment also ends the sequence and the
        // host has to start again with the first half.
        state->halfPending = false;
        Bytes plain;
        if (!key->Decipher(Mechanism::RsaRaw, "", cryptogram, plain))
            return card.Sw().wrongData;
        return ResponseApdu(plain);
    };
}

// Needs no state, as the input fits one command. Input the key cannot sign is answered as wrong
// data.
ResponseApdu Sign(Card& card, const CommandApdu& command)
{
    Key* key = nullptr;
    if (const uint16_t refused = UsableKey(card, command.p2, command.p1, kUsageSign, &key))
        return refused;
    Bytes signature;
    if (!key->Sign(Mechanism::RsaPkcs1, "", command.data, signature))
        return card.Sw().wrongData;
    return ResponseApdu(signature);
}

} // namespace

namespace acs
{
// UsableKey compares this with the key's size in bytes, so the values are bytes and not bits.
size_t ModulusOfClass(uint8_t sizeClass)
{
    switch (sizeClass)
    {
    case 1:
        return 64;
    case 2:
        return 96;
    case 3:
        return 128;
    case 4:
        return 256;
    default:
        return 0;
    }
}
} // namespace acs

AcsPersonality AcsCard()
{
    // Each call makes its own state. The caller gets it beside the personality, and the handlers
    // read version and cplc when a command comes, so changes made later show in the answers.
    auto state = std::make_shared<acs::State>();
    // The CPLC: fabricator, type, OS id, release date and level, fabrication
    // date, then the chip identity (IC serial, batch, module fabricator).
    state->cplc = Concat(FromHex("9F 7F 2A 47 90 50 40 47 91 81 02 31 00 83 58"),
                         Concat(FromHex("11 22 33 44 55 66 77 88"), Bytes(22, 0x00)));
    AcsPersonality out{Personality(), state};
    Personality& p = out.personality;
    p.name = "acs";
    p.atr = FromHex("3B 95 95 40 FF AE 01 03 00 00");
    p.protocol = 0;
    p.cla = kOwnClass;
    p.isoClassToo = true;
    p.otherCla = 0x80;
    p.chaining = false;
    // The tables are indexed by the instruction byte. SELECT is not wrapped in OwnClassOnly
    // because it serves both classes and tells them apart itself.
    p.handlers[0xA4] = Select;
    p.handlers[0xB0] = OwnClassOnly(iso::ReadBinary);
    p.handlers[0x20] = OwnClassOnly(iso::Verify);
    // The reverse of OwnClassOnly: the card's own class is refused here.
    p.handlers[0x24] = [](Card& card, const CommandApdu& command) -> ResponseApdu
    {
        if (OwnClass(command))
            return card.Sw().claNotSupported;
        return iso::ChangeReferenceData(card, command);
    };
    p.handlers[0x32] = OwnClassOnly(PinPolicy);
    p.handlers[0x88] = Decrypt(state);
    p.handlers[0x8A] = OwnClassOnly(Sign);
    p.handlers[0xE6] = [state](Card& card, const CommandApdu& command) -> ResponseApdu
    {
        if (!OwnClass(command))
            return card.Sw().claNotSupported;
        return ResponseApdu(state->version);
    };
    // Kept in the table for class 80, apart from the handlers above; any tag other than 9F 7F is
    // not found.
    p.otherClassHandlers[0xCA] = [state](Card& card, const CommandApdu& command) -> ResponseApdu
    {
        if (command.p1 != 0x9F || command.p2 != 0x7F)
            return card.Sw().referenceNotFound;
        return ResponseApdu(state->cplc);
    };
    return out;
}

std::unique_ptr<Card> MakeAcsCard(const AcsPersonality& personality, const std::string& image,
                                  std::string* error)
{
    // When loading fails the half-filled card is destroyed on return; the reason is passed on if
    // the caller gave a place for it.
    auto card = std::make_unique<Card>(personality.personality);
    if (image.empty())
    {
        card->Files().Mf().AddDf(0x1000, FromHex(acs::kAid));
        return card;
    }
    std::string reason;
    if (!LoadCardImage(*card, TestDataPath(image), &reason))
    {
        if (error != nullptr)
            *error = reason;
        return nullptr;
    }
    return card;
}

} // namespace cardsim
