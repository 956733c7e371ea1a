// The Cryptoflex personality (see CryptoflexCard.h).
#include "cardsim/cryptoflex/CryptoflexCard.h"

#include "cardsim/CardImage.h"
#include "cardsim/IsoCommands.h"

#include <algorithm>

namespace cardsim
{
namespace
{

// Two command classes divide the handlers below: OwnClassOnly guards those of class C0, while
// ChangeChv tests for F0 itself. Both tests mask the class byte with F0, so its low four bits are
// ignored and C1 passes as C0.
constexpr uint8_t kOwnClass = 0xC0;
constexpr uint8_t kChangeClass = 0xF0;
constexpr uint8_t kChv1 = 0x01;

bool IsPrivateKeyFile(const File* file)
{
    return file != nullptr && !file->IsDf() && file->fid == cryptoflex::kPrivateKeyFile;
}

ResponseApdu Select(Card& card, const CommandApdu& command)
{
    if (command.p1 != 0x00 || command.p2 != 0x00)
        return card.Sw().wrongP1P2;
    if (command.data.size() != 2)
        return card.Sw().lcInconsistent;
    // The generic selection runs on a copy with P2 0C, which in ISO 7816-4 asks for no response
    // data; the 14-byte answer is then built here.
    CommandApdu quiet = command;
    quiet.p2 = 0x0C;
    const ResponseApdu selected = iso::Select(card, quiet);
    if (selected.sw != card.Sw().ok)
        return selected;
    const File* ef = card.Files().CurrentEf();
    // Without a current EF, or with one whose id is not the two bytes asked for, the selection
    // went to a DF.
    const bool df = ef == nullptr || ef->fid != (command.data[0] << 8 | command.data[1]);
    // An EF 0012 of 0x0140 bytes answers 00 00 01 40 00 12 01 and so on; a DF reports a fixed 10
    // 00 as its size.
    const size_t size = df ? 0x1000 : ef->content.size();
    return ResponseApdu(Bytes{0x00, 0x00, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size),
                              command.data[0], command.data[1], static_cast<uint8_t>(df ? 0x38 : 0x01), 0x00,
                              0x00, 0x00, 0x00, 0x01, 0x00, 0x00});
}

ResponseApdu ReadBinary(Card& card, const CommandApdu& command)
{
    // This refusal does not depend on CHV 1: a verified holder cannot read the key file either.
    if (IsPrivateKeyFile(card.Files().CurrentEf()))
        return card.Sw().securityStatus;
    return iso::ReadBinary(card, command);
}

ResponseApdu UpdateBinary(Card& card, const CommandApdu& command)
{
    const File* ef = card.Files().CurrentEf();
    if (ef == nullptr)
        return card.Sw().noCurrentEf;
    const size_t offset = static_cast<size_t>(command.p1 << 8 | command.p2);
    // Tested before the generic handler so that an overrun gets this card's status word. An update
    // that ends exactly at the end of the file passes.
    if (offset + command.data.size() > ef->content.size())
        return card.Sw().notEnoughMemory;
    return iso::UpdateBinary(card, command);
}

ResponseApdu Verify(Card& card, const CommandApdu& command)
{
    if (command.p1 != 0x00 || command.p2 != kChv1)
        return card.Sw().wrongP1P2;
    return iso::Verify(card, command);
}

ResponseApdu ChangeChv(Card& card, const CommandApdu& command)
{
    if ((command.cla & 0xF0) != kChangeClass)
        return card.Sw().claNotSupported;
    if (command.p1 != 0x00 || command.p2 != kChv1)
        return card.Sw().wrongP1P2;
    return iso::ChangeReferenceData(card, command);
}

ResponseApdu ComputeRsa(Card& card, const CommandApdu& command)
{
    if (command.p1 != 0x00)
        return card.Sw().wrongP1P2;
    if (!IsPrivateKeyFile(card.Files().CurrentEf()))
        return card.Sw().conditions;
    Key* key = card.FindKey(command.p2);
    if (key == nullptr || !key->IsRsa())
        return card.Sw().referenceNotFound;
    if (!card.Allowed(key->pin))
        return card.Sw().securityStatus;
    // The block must have the modulus size, as nothing is padded here.
    if (command.data.size() != key->Size())
        return card.Sw().wrongLength;
    // Decipher gets the most significant byte first, so the number 1, sent as 01 00 ... 00, goes
    // in as 00 ... 00 01. The result is turned round again below.
    Bytes block(command.data.rbegin(), command.data.rend());
    Bytes result;
    if (!key->Decipher(Mechanism::RsaRaw, "", block, result))
        return card.Sw().wrongData;
    std::reverse(result.begin(), result.end());
    return ResponseApdu(result);
}

// The card's own class for everything but CHANGE CHV.
Handler OwnClassOnly(ResponseApdu (*handler)(Card&, const CommandApdu&))
{
    return [handler](Card& card, const CommandApdu& command) -> ResponseApdu
    {
        if ((command.cla & 0xF0) != kOwnClass)
            return card.Sw().claNotSupported;
        return handler(card, command);
    };
}

} // namespace

Personality CryptoflexCard()
{
    Personality p;
    p.name = "cryptoflex";
    p.atr = FromHex("3B 95 18 40 FF 62 01 02 01 04");
    p.protocol = 0;
    p.cla = kOwnClass;
    p.otherCla = kChangeClass;
    p.chaining = false;
    p.chainingBit = false;
    p.channelBits = false;
    p.handlers[0xA4] = OwnClassOnly(Select);
    p.handlers[0xB0] = OwnClassOnly(ReadBinary);
    p.handlers[0xD6] = OwnClassOnly(UpdateBinary);
    p.handlers[0x20] = OwnClassOnly(Verify);
    // Registered without OwnClassOnly, which would refuse its class F0.
    p.handlers[0x24] = ChangeChv;
    p.handlers[0x88] = OwnClassOnly(ComputeRsa);
    return p;
}

std::unique_ptr<Card> MakeCryptoflexCard(const std::string& image, std::string* error)
{
    return MakeImageCard(CryptoflexCard(), image, "cryptoflex/image.txt", error);
}

} // namespace cardsim
