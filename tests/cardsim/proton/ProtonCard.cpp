// The Proton / Prisma EP personality (see ProtonCard.h).
#include "cardsim/proton/ProtonCard.h"

#include "cardsim/CardImage.h"
#include "cardsim/IsoCommands.h"

#include <memory>

namespace cardsim
{
namespace
{

constexpr uint8_t kOwnClass = 0x80;
constexpr size_t kBlock = 8;

// Wraps a handler so that it runs only when the high nibble of the class byte matches; the low
// nibble is ignored. With cla 0x80, a command of class 0x84 passes and one of class 0x00 gets
// claNotSupported.
Handler OfClass(uint8_t cla, Handler handler)
{
    return [cla, handler](Card& card, const CommandApdu& command) -> ResponseApdu
    {
        if ((command.cla & 0xF0) != cla)
            return card.Sw().claNotSupported;
        return handler(card, command);
    };
}

ResponseApdu Select(Card& card, const CommandApdu& command)
{
    // Class 00 may select only by name (P1 04), and the answer is then the ISO command's own; the
    // 12 bytes of file information below are for the other classes.
    if (command.cla == 0x00)
        return command.p1 == 0x04 ? iso::Select(card, command) : card.Sw().claNotSupported;
    if ((command.p1 != 0x00 && command.p1 != 0x08) || command.p2 != 0x00)
        return card.Sw().wrongP1P2;
    // Empty data passes with P1 00 and leaves the choice of file to iso::Select; the length of a
    // path (P1 08) is not checked here.
    if (command.p1 == 0x00 && !command.data.empty() && command.data.size() != 2)
        return card.Sw().lcInconsistent;
    CommandApdu quiet = command;
    // In ISO 7816-4, P2 0C asks for no file information; the reply is built below from the file
    // that has become current.
    quiet.p2 = 0x0C;
    const ResponseApdu selected = iso::Select(card, quiet);
    if (selected.sw != card.Sw().ok)
        return selected;
    const File* ef = card.Files().CurrentEf();
    const File* file = ef != nullptr ? ef : card.Files().CurrentDf();
    const size_t size = ef != nullptr ? ef->content.size() : 0;
    // An EF 5015 of 300 bytes gives 00 00 50 15 01 2C 01 00 00 00 01 00; a DF reports size 0 and
    // type 38.
    return ResponseApdu(Bytes{0x00, 0x00, static_cast<uint8_t>(file->fid >> 8),
                              static_cast<uint8_t>(file->fid), static_cast<uint8_t>(size >> 8),
                              static_cast<uint8_t>(size), static_cast<uint8_t>(ef != nullptr ? 0x01 : 0x38),
                              0x00, 0x00, 0x00, 0x01, 0x00});
}

ResponseApdu UpdateInFile(Card& card, const CommandApdu& command)
{
    const File* ef = card.Files().CurrentEf();
    if (ef == nullptr)
        return card.Sw().noCurrentEf;
    // An update may end exactly at the end of the file: in a file of 20 bytes, 8 bytes fit at
    // offset 12 but not at offset 13.
    if (static_cast<size_t>(command.Offset15()) + command.data.size() > ef->content.size())
        return card.Sw().notEnoughMemory;
    return iso::UpdateBinary(card, command);
}

// The block the card compares: 0x20 + digits, the digits as BCD with F
// nibbles to seven bytes.
Bytes PinBlock(const Bytes& digits)
{
    Bytes block(kBlock, 0xFF);
    block[0] = static_cast<uint8_t>(0x20 + digits.size());
    // PIN 12345 gives 25 12 34 5F FF FF FF FF: an even index writes the high nibble with F below
    // it, an odd one replaces that F. Stopping at 14 digits keeps the index within the eight
    // bytes.
    for (size_t i = 0; i < digits.size() && i < 14; ++i)
    {
        const uint8_t nibble = static_cast<uint8_t>(digits[i] - '0');
        uint8_t& byte = block[1 + i / 2];
        byte = i % 2 == 0 ? static_cast<uint8_t>(nibble << 4 | 0x0F)
                          : static_cast<uint8_t>((byte & 0xF0) | nibble);
    }
    return block;
}

ResponseApdu Verify(Card& card, const CommandApdu& command)
{
    if (command.p1 != 0x00)
        return card.Sw().wrongP1P2;
    Pin* pin = card.FindPin(command.p2);
    if (pin == nullptr)
        return card.Sw().referenceNotFound;
    // This returns before iso::Verify, so a block of the wrong length does not reach the try
    // counter.
    if (command.data.size() != kBlock)
        return card.Sw().wrongLength;
    // The counter and the verified state are the ISO command's: it gets the
    // stored value when the block matches, a spoiled copy when not.
    CommandApdu compare = command;
    compare.data = pin->value;
    // Flipping one bit keeps the length of the value, so the ISO command sees a wrong PIN rather
    // than a malformed one.
    if (command.data != PinBlock(pin->value))
        compare.data.back() ^= 0x01;
    return iso::Verify(card, compare);
}

ResponseApdu Compute(Card& card, const CommandApdu& command)
{
    if (command.p1 != 0x00)
        return card.Sw().wrongP1P2;
    Key* key = card.FindKey(command.p2);
    if (key == nullptr || !key->IsRsa())
        return card.Sw().referenceNotFound;
    if (!card.Allowed(key->pin))
        return card.Sw().securityStatus;
    if (command.data.size() != key->Size())
        return card.Sw().wrongLength;
    Bytes result;
    if (!key->Decipher(Mechanism::RsaRaw, "", command.data, result))
        return card.Sw().wrongData;
    return ResponseApdu(result);
}

} // namespace

Personality ProtonCard()
{
    Personality p;
    p.name = "proton";
    p.atr = FromHex(proton::kAtr);
    p.protocol = 0;
    p.cla = kOwnClass;
    p.isoClassToo = true;
    p.chaining = false;
    p.chainingBit = false;
    p.secureMessagingBits = false;
    // Select is registered without OfClass because it serves both classes and tells them apart
    // itself.
    p.handlers[0xA4] = Select;
    p.handlers[0xB0] = OfClass(kOwnClass, iso::ReadBinary);
    p.handlers[0xD6] = OfClass(kOwnClass, UpdateInFile);
    p.handlers[0x20] = OfClass(0x00, Verify);
    p.handlers[0x54] = OfClass(kOwnClass, Compute);
    return p;
}

std::unique_ptr<Card> MakeProtonCard(const std::string& image, std::string* error)
{
    return MakeImageCard(ProtonCard(), image, "proton/image.txt", error);
}

} // namespace cardsim
