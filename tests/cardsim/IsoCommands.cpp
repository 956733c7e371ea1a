/*
 * Carries out the interindustry commands on a Card, one handler for each instruction of a
 * personality's table. A handler checks its parameters, finds its file, PIN or key, checks access,
 * and returns either data or a status word from the card's own table. Internal helpers that can
 * fail return 0 to go on or the status word to answer with. State passes between commands through
 * the card: SELECT sets the file that the read and update commands use, VERIFY opens access rules
 * and keys, and MANAGE SECURITY ENVIRONMENT must name a key before PERFORM SECURITY OPERATION can
 * use it.
 */
#include "cardsim/IsoCommands.h"

#include <openssl/rand.h>

#include <algorithm>

namespace cardsim::iso
{
namespace
{

// Reads the high byte first. The data must hold two bytes, which the callers check.
uint16_t Fid(const Bytes& data)
{
    return static_cast<uint16_t>(data[0] << 8 | data[1]);
}

// The EF of READ/UPDATE BINARY and its offset.  Returns 0 or a status word.
uint16_t BinaryTarget(Card& card, const CommandApdu& command, File*& ef, size_t& offset)
{
    const StatusWords& sw = card.Sw();
    FileSystem& files = card.Files();
    // Bit 8 of P1 selects the addressing: P1 81 with P2 20 means offset 32 in the EF with short
    // identifier 1, while P1 01 with P2 20 means offset 0120 (288) in the current EF.
    if (command.p1 & 0x80)
    {
        if (command.p1 & 0x60)
            return sw.wrongP1P2;
        ef = files.CurrentDf()->ChildByShortId(command.p1 & 0x1F);
        if (!ef)
            return sw.fileNotFound;
        // Checked before Select, so a refusal here leaves the selection alone.
        if (ef->kind != FileKind::Transparent)
            return sw.incompatibleFile;
        // The EF becomes the current EF.
        files.Select(ef);
        offset = command.p2;
    }
    else
    {
        ef = files.CurrentEf();
        if (!ef)
            return sw.noCurrentEf;
        offset = command.Offset15();
    }
    if (ef->kind != FileKind::Transparent)
        return sw.incompatibleFile;
    return 0;
}

// The record EF of READ/UPDATE RECORD and the number of the record meant.
uint16_t RecordTarget(Card& card, const CommandApdu& command, File*& ef, size_t& number)
{
    const StatusWords& sw = card.Sw();
    FileSystem& files = card.Files();
    // P2 holds the short identifier in its upper five bits and the addressing mode in the lower
    // three: 0C is short identifier 1 with mode 4.
    const uint8_t sfi = command.p2 >> 3;
    if (sfi == 0x1F)
        return sw.wrongP1P2;
    if (sfi != 0)
    {
        ef = files.CurrentDf()->ChildByShortId(sfi);
        if (!ef)
            return sw.fileNotFound;
        if (!ef->IsRecord())
            return sw.incompatibleFile;
        // Select clears the record pointer. Skipping it for the EF that is already current lets
        // "next" and "previous" go on from the last record when each command repeats the short
        // identifier.
        if (ef != files.CurrentEf())
            files.Select(ef);
    }
    else
    {
        ef = files.CurrentEf();
        if (!ef)
            return sw.noCurrentEf;
    }
    if (!ef->IsRecord())
        return sw.incompatibleFile;
    const size_t count = ef->records.size();
    // Read after the possible Select above, which may have set it to 0. It is not moved here; the
    // callers do that once their own checks have passed.
    const size_t current = files.currentRecord;
    switch (command.p2 & 0x07)
    {
    case 0x04:
        // P1 is the record number, and 0 means the current record.
        number = command.p1 != 0 ? command.p1 : current;
        break;
    case 0x00:
    case 0x01:
    case 0x02:
    case 0x03:
        // Record identifiers are not kept: only "any identifier" (P1 00).
        if (command.p1 != 0)
            return sw.functionNotSupported;
        switch (command.p2 & 0x07)
        {
        case 0x00:
            number = 1;
            break;
        case 0x01:
            number = count;
            break;
        case 0x02:
            // With no current record this gives 1, the first.
            number = current + 1;
            break;
        default:
            // With no current record "previous" starts at the last one. At record 1 it gives 0,
            // which the range check below turns away.
            number = current == 0 ? count : current - 1;
            break;
        }
        break;
    default:
        return sw.functionNotSupported;
    }
    // Also catches an empty file and a request for the current record when there is none.
    if (number < 1 || number > count)
        return sw.recordNotFound;
    return 0;
}

// One comparison against a PIN, counting a wrong one.
ResponseApdu CheckPin(Card& card, Pin& pin, const Bytes& block)
{
    const StatusWords& sw = card.Sw();
    // The order matters: a blocked PIN is refused before any comparison, so the right value cannot
    // restore it, and a block of unacceptable form is refused without costing a try.
    if (pin.tries <= 0)
        return sw.blocked;
    if (!pin.Acceptable(block))
        return sw.wrongLength;
    if (block == pin.value)
    {
        pin.tries = pin.maxTries;
        pin.verified = true;
        return sw.ok;
    }
    // At least one try is left here, so the counter stops at 0.
    --pin.tries;
    pin.verified = false;
    // The tries go into the low bits of the status word: 63C0 with 2 left becomes 63C2. They must
    // fit the four bits that are free there.
    return static_cast<uint16_t>(sw.counter | pin.tries);
}

// The length of the reference data block that a command's data begins with.
size_t BlockLength(const Pin& pin)
{
    // A padded PIN fills a block of fixed size; otherwise the stored value's own length shows
    // where the next item in the data begins.
    return pin.padLength > 0 ? pin.padLength : pin.value.size();
}

enum class Purpose
{
    Sign,
    Decipher,
    Authenticate,
};

// Tells whether a mechanism suits the key type and the operation. Authenticate is treated like
// Sign; ECDH counts as deciphering.
bool Fits(Mechanism mechanism, Purpose purpose, bool rsa)
{
    switch (mechanism)
    {
    case Mechanism::RsaRaw:
    case Mechanism::RsaPkcs1:
        return rsa;
    case Mechanism::RsaPss:
        return rsa && purpose != Purpose::Decipher;
    case Mechanism::RsaOaep:
        return rsa && purpose == Purpose::Decipher;
    case Mechanism::Ecdsa:
        return !rsa && purpose != Purpose::Decipher;
    case Mechanism::Ecdh:
        return !rsa && purpose == Purpose::Decipher;
    }
    return false;
}

// The algorithm of an operation: the referenced one, or without a reference
// PKCS#1 v1.5 for RSA keys and ECDSA or ECDH for EC keys.
bool Resolve(Card& card, bool hasReference, uint8_t reference, const Key& key, Purpose purpose,
             Algorithm& out)
{
    // An unknown reference fails rather than falling back to the default for the key type.
    if (hasReference)
    {
        const auto it = card.Traits().algorithms.find(reference);
        if (it == card.Traits().algorithms.end())
            return false;
        out = it->second;
    }
    else if (key.IsRsa())
        out = {Mechanism::RsaPkcs1, ""};
    else
        out = {purpose == Purpose::Decipher ? Mechanism::Ecdh : Mechanism::Ecdsa, ""};
    return Fits(out.mechanism, purpose, key.IsRsa());
}

// The key of a private operation after the checks every one makes; 0 or the
// status word.
uint16_t UsableKey(Card& card, uint8_t reference, unsigned usage, Key*& key)
{
    const StatusWords& sw = card.Sw();
    key = card.FindKey(reference);
    if (!key)
        return sw.referenceNotFound;
    // Any one bit of the mask is enough, so a caller that passes several must tell them apart
    // itself. Usage is tested before the PIN: a key of the wrong kind answers the same whether or
    // not its PIN is verified.
    if (!(key->usage & usage))
        return sw.conditions;
    if (!card.Allowed(key->pin))
        return sw.securityStatus;
    return 0;
}

} // namespace

ResponseApdu Select(Card& card, const CommandApdu& command)
{
    const StatusWords& sw = card.Sw();
    FileSystem& files = card.Files();
    if (command.p2 & 0xF0)
        return sw.wrongP1P2;
    if (command.p2 & 0x03)
        return sw.functionNotSupported; // only the first occurrence
    const Bytes& data = command.data;
    File* file = nullptr;
    // P1 says how the data names the file. Each case leaves file null when nothing matches, so the
    // one check after the switch answers for them all.
    switch (command.p1)
    {
    case 0x00:
        if (data.empty())
            file = &files.Mf();
        else if (data.size() != 2)
            return sw.lcInconsistent;
        else
            file = files.FindById(Fid(data));
        break;
    case 0x01:
    case 0x02:
        if (data.size() != 2)
            return sw.lcInconsistent;
        file = files.CurrentDf()->Child(Fid(data));
        // P1 01 accepts only a child DF and P1 02 only a child EF; a child of the other kind
        // counts as not found.
        if (file && file->IsDf() != (command.p1 == 0x01))
            file = nullptr;
        break;
    case 0x03:
        if (!data.empty())
            return sw.lcInconsistent;
        // The MF has no parent, so from there the answer is file not found.
        file = files.CurrentDf()->Parent();
        break;
    case 0x04:
        if (data.empty() || data.size() > 16)
            return sw.lcInconsistent;
        file = files.FindByName(data);
        break;
    case 0x08:
    case 0x09:
        if (data.empty() || data.size() % 2 != 0)
            return sw.lcInconsistent;
        file = files.FindPath(command.p1 == 0x08 ? &files.Mf() : files.CurrentDf(), data);
        break;
    default:
        return sw.wrongP1P2;
    }
    if (!file)
        return sw.fileNotFound;
    // Reached only with a file in hand, so a failed SELECT keeps the previous selection.
    files.Select(file);
    // Bits 4 and 3 of P2 choose the answer: control information, control parameters, an empty
    // management data template, or no data.
    switch (command.p2 & 0x0C)
    {
    case 0x00:
        return ResponseApdu(file->Fci());
    case 0x04:
        return ResponseApdu(file->Fcp());
    case 0x08:
        return ResponseApdu(Tlv(0x64, {}));
    default:
        return sw.ok;
    }
}

ResponseApdu ReadBinary(Card& card, const CommandApdu& command)
{
    const StatusWords& sw = card.Sw();
    File* ef = nullptr;
    size_t offset = 0;
    if (const uint16_t status = BinaryTarget(card, command, ef, offset))
        return status;
    // A short identifier has already made the EF current by now, so it stays selected even when
    // reading is refused.
    if (!card.Allowed(ef->readAccess))
        return sw.securityStatus;
    if (!command.data.empty() || !command.hasLe)
        return sw.wrongLength;
    // An offset equal to the size is refused too, so an empty EF cannot be read, and the
    // subtraction below cannot wrap.
    if (offset >= ef->content.size())
        return sw.wrongOffset;
    // Offset 288 in an EF of 300 bytes leaves 12. If more were asked for, those 12 go out with the
    // end-of-file status.
    const size_t n = std::min(command.ne, ef->content.size() - offset);
    const auto begin = ef->content.begin() + static_cast<long>(offset);
    return ResponseApdu(Bytes(begin, begin + static_cast<long>(n)), n < command.ne ? sw.endOfFile : sw.ok);
}

ResponseApdu UpdateBinary(Card& card, const CommandApdu& command)
{
    const StatusWords& sw = card.Sw();
    File* ef = nullptr;
    size_t offset = 0;
    if (const uint16_t status = BinaryTarget(card, command, ef, offset))
        return status;
    if (!card.Allowed(ef->updateAccess))
        return sw.securityStatus;
    if (command.data.empty())
        return sw.wrongLength;
    // An offset equal to the size passes here but fails the next check, since the data is not
    // empty. The EF thus keeps its size, and the copy stays inside it.
    if (offset > ef->content.size())
        return sw.wrongOffset;
    if (offset + command.data.size() > ef->content.size())
        return sw.notEnoughMemory;
    std::copy(command.data.begin(), command.data.end(), ef->content.begin() + static_cast<long>(offset));
    return sw.ok;
}

ResponseApdu ReadRecord(Card& card, const CommandApdu& command)
{
    const StatusWords& sw = card.Sw();
    File* ef = nullptr;
    size_t number = 0;
    if (const uint16_t status = RecordTarget(card, command, ef, number))
        return status;
    if (!card.Allowed(ef->readAccess))
        return sw.securityStatus;
    if (!command.data.empty() || !command.hasLe)
        return sw.wrongLength;
    // Moved only after access and length have passed, so a refused read does not advance "next".
    card.Files().currentRecord = number;
    const Bytes& record = ef->records[number - 1];
    const size_t n = std::min(command.ne, record.size());
    return ResponseApdu(Bytes(record.begin(), record.begin() + static_cast<long>(n)),
                        n < command.ne ? sw.endOfFile : sw.ok);
}

ResponseApdu UpdateRecord(Card& card, const CommandApdu& command)
{
    const StatusWords& sw = card.Sw();
    File* ef = nullptr;
    size_t number = 0;
    if (const uint16_t status = RecordTarget(card, command, ef, number))
        return status;
    if (!card.Allowed(ef->updateAccess))
        return sw.securityStatus;
    // A linear fixed record must be filled exactly; a variable one takes 1 to recordSize bytes and
    // may change its length with the update.
    const bool fits = ef->kind == FileKind::LinearFixed
                          ? command.data.size() == ef->recordSize
                          : !command.data.empty() && command.data.size() <= ef->recordSize;
    if (!fits)
        return sw.wrongLength;
    card.Files().currentRecord = number;
    ef->records[number - 1] = command.data;
    return sw.ok;
}

ResponseApdu Verify(Card& card, const CommandApdu& command)
{
    const StatusWords& sw = card.Sw();
    if (command.p1 != 0x00 && command.p1 != 0xFF)
        return sw.wrongP1P2;
    Pin* pin = card.FindPin(command.p2);
    if (!pin)
        return sw.referenceNotFound;
    if (command.p1 == 0xFF)
    {
        if (!command.data.empty())
            return sw.lcInconsistent;
        // Ends the verified state without touching the tries.
        pin->verified = false;
        return sw.ok;
    }
    // Without data this is a query and costs no try. The verified state is reported first, then a
    // blocked PIN, then the tries left.
    if (command.data.empty())
    {
        if (pin->verified)
            return sw.ok;
        if (pin->tries <= 0)
            return sw.blocked;
        return static_cast<uint16_t>(sw.counter | pin->tries);
    }
    return CheckPin(card, *pin, command.data);
}

ResponseApdu ChangeReferenceData(Card& card, const CommandApdu& command)
{
    const StatusWords& sw = card.Sw();
    if (command.p1 > 0x01)
        return sw.wrongP1P2;
    Pin* pin = card.FindPin(command.p2);
    if (!pin)
        return sw.referenceNotFound;
    Bytes fresh = command.data;
    // P1 00 carries the old PIN followed by the new one; P1 01 carries the new one alone and
    // relies on an earlier VERIFY.
    if (command.p1 == 0x00)
    {
        const size_t oldLength = BlockLength(*pin);
        // At least one byte must follow the old block. With a stored PIN of four digits, 8 bytes
        // of data split into 4 and 4.
        if (command.data.size() <= oldLength)
            return sw.wrongLength;
        const ResponseApdu checked = CheckPin(
            card, *pin, Bytes(command.data.begin(), command.data.begin() + static_cast<long>(oldLength)));
        if (checked.sw != sw.ok)
            return checked;
        fresh.erase(fresh.begin(), fresh.begin() + static_cast<long>(oldLength));
    }
    else
    {
        if (pin->tries <= 0)
            return sw.blocked;
        if (!pin->verified)
            return sw.securityStatus;
    }
    // With P1 00 the old PIN has already been accepted here, so refusing the new one leaves the
    // old value in force, verified and with all its tries.
    if (!pin->Acceptable(fresh))
        return sw.wrongData;
    pin->value = fresh;
    pin->tries = pin->maxTries;
    pin->verified = true;
    return sw.ok;
}

ResponseApdu ResetRetryCounter(Card& card, const CommandApdu& command)
{
    const StatusWords& sw = card.Sw();
    if (command.p1 > 0x03)
        return sw.wrongP1P2;
    Pin* pin = card.FindPin(command.p2);
    if (!pin)
        return sw.referenceNotFound;
    // The PUK is a Pin of its own with its own counter, found by reference; 0 means the PIN has
    // none.
    Pin* puk = pin->unblockReference != 0 ? card.FindPin(pin->unblockReference) : nullptr;
    if (!puk)
        return sw.conditions;
    Bytes fresh = command.data;
    if (command.p1 <= 0x01)
    {
        // With P1 01 all the data is the PUK, so CheckPin judges its length. With P1 00 the block
        // length divides it: 12 bytes with a PUK of 8 leave a new PIN of 4.
        const size_t pukLength = command.p1 == 0x01 ? command.data.size() : BlockLength(*puk);
        if (command.data.size() < pukLength || (command.p1 == 0x00 && command.data.size() == pukLength))
            return sw.wrongLength;
        const ResponseApdu checked = CheckPin(
            card, *puk, Bytes(command.data.begin(), command.data.begin() + static_cast<long>(pukLength)));
        if (checked.sw != sw.ok)
            return checked;
        fresh.erase(fresh.begin(), fresh.begin() + static_cast<long>(pukLength));
    }
    else if (!puk->verified)
        return sw.securityStatus;
    const bool withNewPin = command.p1 == 0x00 || command.p1 == 0x02;
    // A new PIN must be present for P1 00 and 02 and absent for 01 and 03. The first two cases
    // were settled above, so this mostly guards 02 and 03.
    if (withNewPin != !fresh.empty())
        return sw.wrongLength;
    if (withNewPin)
    {
        if (!pin->Acceptable(fresh))
            return sw.wrongData;
        pin->value = fresh;
    }
    // Unblocking restores the tries but does not verify the PIN; a VERIFY must follow.
    pin->tries = pin->maxTries;
    pin->verified = false;
    return sw.ok;
}

ResponseApdu ManageSecurityEnvironment(Card& card, const CommandApdu& command)
{
    const StatusWords& sw = card.Sw();
    // The low half of P1 is the operation: 3 clears the environment, 1 sets one template. For the
    // latter at least one of the two top bits must be set, as in 41 or 81.
    const uint8_t operation = command.p1 & 0x0F;
    if (operation == 0x03)
    {
        if (!command.data.empty())
            return sw.lcInconsistent;
        card.ClearEnvironment();
        return sw.ok;
    }
    if (operation != 0x01 || (command.p1 & 0xC0) == 0)
        return sw.wrongP1P2;
    if (command.p2 != 0xB6 && command.p2 != 0xB8 && command.p2 != 0xA4 && command.p2 != 0xA6)
        return sw.wrongP1P2;
    // Filled here and stored only at the end, so a command that fails halfway leaves the template
    // as it was.
    SecurityTemplate entry;
    bool hasKey = false;
    const Bytes& data = command.data;
    for (size_t i = 0; i < data.size();)
    {
        // Each object needs a tag, a one-byte length below 80 and its whole value. The first test
        // protects the reads of data[i + 1] after it. For 84 01 02 the loop moves on by 3.
        if (i + 2 > data.size() || data[i + 1] >= 0x80 || i + 2 + data[i + 1] > data.size())
            return sw.wrongData;
        const uint8_t tag = data[i];
        const uint8_t length = data[i + 1];
        const uint8_t* value = data.data() + i + 2;
        if (tag == 0x80)
        {
            if (length != 1 || !card.Traits().algorithms.count(value[0]))
                return sw.wrongData;
            entry.hasAlgorithm = true;
            entry.algorithm = value[0];
        }
        else if (tag == 0x83 || tag == 0x84)
        {
            if (length != 1)
                return sw.wrongData;
            hasKey = true;
            entry.key = value[0];
        }
        // Other objects (usage qualifier, file reference ...) do not change
        // what this card computes.
        i += 2 + length;
    }
    if (!hasKey || !card.FindKey(entry.key))
        return sw.referenceNotFound;
    entry.set = true;
    // Replaces the whole template: an algorithm set earlier is lost unless this command names it
    // again.
    card.Template(command.p2) = entry;
    return sw.ok;
}

ResponseApdu PerformSecurityOperation(Card& card, const CommandApdu& command)
{
    const StatusWords& sw = card.Sw();
    const unsigned operation = command.p1 << 8 | command.p2;
    if (operation != 0x9E9A && operation != 0x8086)
        return sw.wrongP1P2;
    const bool sign = operation == 0x9E9A;
    // Deciphering takes its key from template B8 and, when that is not set, from A6.
    SecurityTemplate entry = card.Template(sign ? 0xB6 : 0xB8);
    if (!sign && !entry.set)
        entry = card.Template(0xA6);
    if (!entry.set)
        return sw.conditions;
    Key* key = nullptr;
    const unsigned usage = sign ? kUsageSign : kUsageDecipher | kUsageAgree;
    if (const uint16_t status = UsableKey(card, entry.key, usage, key))
        return status;
    // The mask above lets through a key with either usage; an RSA key needs the decipher bit
    // itself, as it cannot agree on a key.
    if (!sign && key->IsRsa() && !(key->usage & kUsageDecipher))
        return sw.conditions;
    Algorithm algorithm;
    if (!Resolve(card, entry.hasAlgorithm, entry.algorithm, *key, sign ? Purpose::Sign : Purpose::Decipher,
                 algorithm))
        return sw.conditions;
    if (command.data.empty())
        return sw.wrongLength;
    Bytes out;
    if (sign)
    {
        if (!key->Sign(algorithm.mechanism, algorithm.digest, command.data, out))
            return sw.wrongData;
        return ResponseApdu(out);
    }
    // The padding indicator byte: 00, no further indication.
    if (command.data[0] != 0x00)
        return sw.wrongData;
    // The indicator byte is not part of the input: 257 bytes of data carry the 256-byte block of a
    // 2048-bit RSA key.
    const Bytes cryptogram(command.data.begin() + 1, command.data.end());
    if (!key->Decipher(algorithm.mechanism, algorithm.digest, cryptogram, out))
        return sw.wrongData;
    return ResponseApdu(out);
}

ResponseApdu InternalAuthenticate(Card& card, const CommandApdu& command)
{
    const StatusWords& sw = card.Sw();
    const SecurityTemplate& entry = card.Template(0xA4);
    // P2 names the key directly; only P2 00 falls back on the template, which must then be set.
    if (command.p2 == 0 && !entry.set)
        return sw.conditions;
    const uint8_t reference = command.p2 != 0 ? command.p2 : entry.key;
    Key* key = nullptr;
    if (const uint16_t status = UsableKey(card, reference, kUsageAuthenticate, key))
        return status;
    // P1 takes precedence. The template's algorithm counts only when the key comes from the
    // template too; otherwise Resolve uses the default for the key type.
    const bool hasAlgorithm = command.p1 != 0 || (command.p2 == 0 && entry.hasAlgorithm);
    const uint8_t algorithmReference = command.p1 != 0 ? command.p1 : entry.algorithm;
    Algorithm algorithm;
    // The status word points at the source of the algorithm: P1 itself, or the template or
    // default.
    if (!Resolve(card, hasAlgorithm, algorithmReference, *key, Purpose::Authenticate, algorithm))
        return command.p1 != 0 ? sw.wrongP1P2 : sw.conditions;
    if (command.data.empty())
        return sw.wrongLength;
    Bytes out;
    if (!key->Sign(algorithm.mechanism, algorithm.digest, command.data, out))
        return sw.wrongData;
    return ResponseApdu(out);
}

ResponseApdu GetChallenge(Card& card, const CommandApdu& command)
{
    const StatusWords& sw = card.Sw();
    if (command.p1 != 0 || command.p2 != 0)
        return sw.wrongP1P2;
    if (!command.data.empty() || !command.hasLe)
        return sw.wrongLength;
    Bytes challenge(command.ne);
    // RAND_bytes returns 1 on success; on anything else the buffer is not sent.
    if (RAND_bytes(challenge.data(), static_cast<int>(challenge.size())) != 1)
        return sw.conditions;
    return ResponseApdu(challenge);
}

} // namespace cardsim::iso
