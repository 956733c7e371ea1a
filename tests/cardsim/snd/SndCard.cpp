// The SND (CosmopolIC) personality (see SndCard.h).
#include "cardsim/snd/SndCard.h"

#include "cardsim/CardImage.h"
#include "cardsim/IsoCommands.h"

#include <memory>

namespace cardsim
{
namespace
{

constexpr uint8_t kFirstPin = 0x01;
constexpr uint8_t kSecondPin = 0x02;
// A short command carries at most 255 data bytes, so a 256-byte RSA block cannot arrive in one
// piece.
constexpr size_t kFirstPart = 255;

struct ComputeState
{
    // The first 255 bytes of a 256-byte block.
    Bytes first;
    // True from an accepted first part up to the next compute command, whatever that command turns
    // out to be.
    bool waiting = false;
};

ResponseApdu Verify(Card& card, const CommandApdu& command)
{
    // A query without data for PIN 2 skips this check, so its state can be read before PIN 1 is
    // verified.
    if (command.p1 == 0x00 && command.p2 == kSecondPin && !command.data.empty())
    {
        Pin* first = card.FindPin(kFirstPin);
        if (first == nullptr || !first->verified)
            return card.Sw().conditions;
    }
    return iso::Verify(card, command);
}

// Two values joined: the first as long as the stored PIN of the reference.
ResponseApdu OldAndNew(Card& card, const CommandApdu& command, uint8_t reference, CommandApdu* split)
{
    // The stored length is the only divider between the two values, since the command carries no
    // length of its own for either.
    Pin* pin = card.FindPin(reference);
    if (pin == nullptr)
        return card.Sw().referenceNotFound;
    // At least one byte must remain for the second value: with a stored PIN of 4 bytes, 4 bytes of
    // data are refused and 5 go on.
    if (command.data.size() <= pin->value.size())
        return card.Sw().wrongLength;
    *split = command;
    // The data stays joined; only the class changes from 80 to the 00 of the ISO command.
    split->cla = 0x00;
    return card.Sw().ok;
}

ResponseApdu Change(Card& card, const CommandApdu& command)
{
    if (command.p1 != 0x00)
        return card.Sw().wrongP1P2;
    CommandApdu iso;
    const ResponseApdu checked = OldAndNew(card, command, command.p2, &iso);
    if (checked.sw != card.Sw().ok)
        return checked;
    return iso::ChangeReferenceData(card, iso);
}

ResponseApdu Unblock(Card& card, const CommandApdu& command)
{
    if (command.p1 != 0x00)
        return card.Sw().wrongP1P2;
    Pin* pin = card.FindPin(command.p2);
    if (pin == nullptr || pin->unblockReference == 0)
        return card.Sw().referenceNotFound;
    if (pin->tries != 0)
        return card.Sw().conditions;
    CommandApdu iso;
    const ResponseApdu checked = OldAndNew(card, command, pin->unblockReference, &iso);
    if (checked.sw != card.Sw().ok)
        return checked;
    // OldAndNew has already found this reference and seen more data than its length, so the
    // pointer is not null and the new PIN has at least one byte.
    const size_t pukLength = card.FindPin(pin->unblockReference)->value.size();
    if (!pin->Acceptable(Bytes(command.data.begin() + static_cast<long>(pukLength), command.data.end())))
        return card.Sw().wrongData;
    return iso::ResetRetryCounter(card, iso);
}

Handler Compute(std::shared_ptr<ComputeState> state)
{
    return [state](Card& card, const CommandApdu& command) -> ResponseApdu
    {
        // The flag is taken and cleared before any check, so a second part counts only directly
        // after its first among the compute commands; a refused one in between means starting
        // again.
        const bool continues = state->waiting;
        state->waiting = false;
        if (command.p1 != 0x01 || command.p2 > 0x02)
            return card.Sw().wrongP1P2;
        const File* ef = card.Files().CurrentEf();
        // The low byte of the file id is the key reference: with 4B02 selected, key 02 is used.
        Key* key = ef != nullptr ? card.FindKey(static_cast<uint8_t>(ef->fid & 0xFF)) : nullptr;
        if (ef == nullptr || (ef->fid >> 8) != 0x4B || key == nullptr || !key->IsRsa())
            return card.Sw().noCurrentEf;
        if (!card.Allowed(key->pin))
            return card.Sw().securityStatus;
        Bytes block = command.data;
        if (command.p2 == 0x01)
        {
            if (block.size() != kFirstPart)
                return card.Sw().wrongLength;
            state->first = block;
            state->waiting = true;
            return card.Sw().ok;
        }
        if (command.p2 == 0x02)
        {
            if (!continues)
                return card.Sw().conditions;
            // 255 stored bytes and 1 new one give the 256 that the size check below expects of a
            // 2048-bit key.
            block.insert(block.begin(), state->first.begin(), state->first.end());
        }
        if (block.size() != key->Size())
            return card.Sw().wrongLength;
        Bytes result;
        if (!key->Decipher(Mechanism::RsaRaw, "", block, result))
            return card.Sw().wrongData;
        return ResponseApdu(result);
    };
}

} // namespace

Personality SndCard()
{
    // Made anew in each call, so cards built from separate personalities do not mix their first
    // parts.
    auto state = std::make_shared<ComputeState>();
    Personality p;
    p.name = "snd";
    p.atr = FromHex(snd::kAtr);
    p.protocol = 0;
    p.cla = 0x00;
    p.otherCla = 0x80;
    p.chaining = false;
    p.handlers[0xA4] = iso::Select;
    p.handlers[0xB0] = iso::ReadBinary;
    p.handlers[0xD6] = iso::UpdateBinary;
    p.handlers[0x20] = Verify;
    p.otherClassHandlers[0x24] = Change;
    p.otherClassHandlers[0x22] = Unblock;
    p.otherClassHandlers[0xDA] = Compute(state);
    return p;
}

std::unique_ptr<Card> MakeSndCard(const std::string& image, std::string* error)
{
    return MakeImageCard(SndCard(), image, "snd/image.txt", error);
}

} // namespace cardsim
