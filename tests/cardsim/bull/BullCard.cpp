// The Bull TBC80 personality (see BullCard.h).
#include "cardsim/bull/BullCard.h"

#include "cardsim/CardImage.h"
#include "cardsim/IsoCommands.h"

#include <memory>

namespace cardsim
{
namespace
{

// Builds a simulated T=0 card by putting thin adapters in front of the generic ISO handlers. Each
// handler is wrapped in a class check; the file and PIN adapters then rewrite a copy of the
// command into the form the iso:: function takes and pass it on. The RSA pair stands apart: A8
// records a key number in a shared RsaState and AC computes with it, so AC answers an error until
// an A8 has succeeded.
constexpr uint8_t kFileClass = 0xBC;
constexpr uint8_t kRsaClass = 0xBA;
// The card's first PIN, which VERIFY and CHANGE (P2 00) name.
constexpr uint8_t kFirstPin = 0x01;

struct RsaState
{
    // The key BA A8 1C selected; 0 none.
    uint8_t key = 0;
};

// The check sits here because the commands use two classes while the personality names only one.
// The closure holds its own copy of the handler.
Handler OfClass(uint8_t cla, std::function<ResponseApdu(Card&, const CommandApdu&)> handler)
{
    return [cla, handler](Card& card, const CommandApdu& command) -> ResponseApdu
    {
        if (command.cla != cla)
            return card.Sw().claNotSupported;
        return handler(card, command);
    };
}

ResponseApdu Select(Card& card, const CommandApdu& command)
{
    if (command.p1 != 0x00 || command.p2 != 0x00)
        return card.Sw().wrongP1P2;
    if (command.data.size() != 2)
        return card.Sw().lcInconsistent;
    // P2 0C asks the generic SELECT for no file information, since this card answers its own
    // 12-byte form below.
    CommandApdu quiet = command;
    quiet.p2 = 0x0C;
    const ResponseApdu selected = iso::Select(card, quiet);
    if (selected.sw != card.Sw().ok)
        return selected;
    const File* ef = card.Files().CurrentEf();
    // A DF was selected when no EF is current or the current one has another id than the one asked
    // for.
    const bool df = ef == nullptr || ef->fid != (command.data[0] << 8 | command.data[1]);
    // A DF reports a fixed size: (0x1008 - 8) / 4 gives 0x400 words, sent as 04 00. An EF of 108
    // bytes gives 25 words, sent as 00 19.
    const size_t size = df ? 0x1008 : ef->content.size();
    // Sizes are unsigned, so a file of 8 bytes or less must be caught before the subtraction
    // wraps.
    const size_t words = size > 8 ? (size - 8) / 4 : 0;
    return ResponseApdu(Bytes{0x00, 0x00, static_cast<uint8_t>(words >> 8), static_cast<uint8_t>(words),
                              command.data[0], command.data[1], static_cast<uint8_t>(df ? 0x38 : 0x01), 0x00,
                              0x00, 0x00, 0x01, 0x00});
}

ResponseApdu ReadWords(Card& card, const CommandApdu& command)
{
    // The word offset becomes a byte offset: P1 P2 00 19 is word 25, read from byte 100 (00 64).
    // The limit keeps the top bit of P1 clear, which in an ISO READ BINARY would mean a short file
    // identifier; the last word accepted is 0x1FFF.
    const size_t words = static_cast<size_t>(command.p1 << 8 | command.p2);
    if (words * 4 > 0x7FFF)
        return card.Sw().wrongOffset;
    CommandApdu bytes = command;
    bytes.p1 = static_cast<uint8_t>(words * 4 >> 8);
    bytes.p2 = static_cast<uint8_t>(words * 4);
    return iso::ReadBinary(card, bytes);
}

ResponseApdu UpdateBytes(Card& card, const CommandApdu& command)
{
    const File* ef = card.Files().CurrentEf();
    if (ef == nullptr)
        return card.Sw().noCurrentEf;
    // Checked before the generic update runs, so a refused write changes nothing. In a 100-byte
    // file, 2 bytes at offset 98 fit and 3 are refused.
    if (static_cast<size_t>(command.p1 << 8 | command.p2) + command.data.size() > ef->content.size())
        return card.Sw().notEnoughMemory;
    return iso::UpdateBinary(card, command);
}

// The card names its PIN with P2 00; the generic function gets reference 01 instead. VERIFY and
// CHANGE both pass through here.
ResponseApdu PinCommand(Card& card, const CommandApdu& command,
                        ResponseApdu (*iso)(Card&, const CommandApdu&))
{
    if (command.p1 != 0x00 || command.p2 != 0x00)
        return card.Sw().wrongP1P2;
    CommandApdu first = command;
    first.p2 = kFirstPin;
    return iso(card, first);
}

} // namespace

Personality BullCard()
{
    // Both RSA handlers hold this pointer, so copies of one personality share the selected key.
    auto rsa = std::make_shared<RsaState>();
    Personality p;
    p.name = "bull";
    p.atr = FromHex("3B 68 00 00 43 20 00 CF 0C 7A 01 01");
    p.protocol = 0;
    p.cla = kFileClass;
    p.chaining = false;
    p.chainingBit = false;
    p.secureMessagingBits = false;
    p.channelBits = false;
    p.handlers[0xA4] = OfClass(kFileClass, Select);
    p.handlers[0xB0] = OfClass(kFileClass, ReadWords);
    p.handlers[0xD6] = OfClass(kFileClass, UpdateBytes);
    p.handlers[0x20] = OfClass(kFileClass, [](Card& card, const CommandApdu& command)
                               { return PinCommand(card, command, iso::Verify); });
    p.handlers[0x24] = OfClass(kFileClass, [](Card& card, const CommandApdu& command)
                               { return PinCommand(card, command, iso::ChangeReferenceData); });
    p.handlers[0xA8] = OfClass(kRsaClass,
                               [rsa](Card& card, const CommandApdu& command) -> ResponseApdu
                               {
                                   // Cleared first, so that a failed selection leaves no earlier
                                   // key in use.
                                   rsa->key = 0;
                                   if (command.p1 != 0x1C)
                                       return card.Sw().wrongP1P2;
                                   Key* key = card.FindKey(command.p2);
                                   if (key == nullptr || !key->IsRsa())
                                       return card.Sw().referenceNotFound;
                                   rsa->key = command.p2;
                                   const size_t size = key->Size();
                                   // A 1024-bit key with number 01 answers 00 80 00 01.
                                   return ResponseApdu(Bytes{static_cast<uint8_t>(size >> 8),
                                                             static_cast<uint8_t>(size), 0x00, command.p2});
                               });
    p.handlers[0xAC] = OfClass(kRsaClass,
                               [rsa](Card& card, const CommandApdu& command) -> ResponseApdu
                               {
                                   if (command.p1 != 0x00 || command.p2 != 0x00)
                                       return card.Sw().wrongP1P2;
                                   // Only the number is kept and the key is looked up at each use,
                                   // so no pointer can outlive a replaced key.
                                   Key* key = rsa->key != 0 ? card.FindKey(rsa->key) : nullptr;
                                   if (key == nullptr)
                                       return card.Sw().conditions;
                                   if (!card.Allowed(key->pin))
                                       return card.Sw().securityStatus;
                                   // The raw operation adds no padding, so the block must be
                                   // exactly as long as the modulus.
                                   if (command.data.size() != key->Size())
                                       return card.Sw().wrongLength;
                                   Bytes result;
                                   if (!key->Decipher(Mechanism::RsaRaw, "", command.data, result))
                                       return card.Sw().wrongData;
                                   return ResponseApdu(result);
                               });
    return p;
}

// Each call makes a new personality, so two cards do not share a selected key.
std::unique_ptr<Card> MakeBullCard(const std::string& image, std::string* error)
{
    return MakeImageCard(BullCard(), image, "bull/image.txt", error);
}

} // namespace cardsim
