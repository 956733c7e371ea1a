/*
 * Builds the Personality of a simulated CardOS card: the generic ISO card with its own ATR,
 * handler table and algorithm list. Some instructions go straight to the shared iso functions,
 * while others pass through handlers here that adapt the command or answer it themselves. The
 * handlers share state through the Card: the selected file, the PIN state and the security
 * templates. MANAGE SECURITY ENVIRONMENT has to fill a template before PERFORM SECURITY OPERATION
 * can use it. Version 4 differs from the other versions in command length, algorithms and the
 * choice of padding.
 */
#include "cardsim/CardOsCard.h"

#include "cardsim/IsoCommands.h"

namespace cardsim
{
namespace
{

// Bytes the EFs under a DF hold.
size_t UsedBytes(const File& file)
{
    // Ends the recursion: an EF counts its content, a DF the sum of everything below it, and an
    // empty DF 0.
    if (!file.IsDf())
        return file.content.size();
    size_t total = 0;
    for (const auto& child : file.Children())
        total += UsedBytes(*child);
    return total;
}

// High byte first, so 0x1234 gives 12 34. Only the low 16 bits are kept: 65536 comes out as 00 00.
Bytes TwoBytes(size_t value)
{
    return {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
}

// The control information of a selected file, CardOS style.
Bytes ControlInformation(const File& file)
{
    Bytes objects;
    if (file.IsDf())
    {
        // The size has a tag of its own per kind: 81 with the total of the subtree for a DF, 80
        // with the content size for an EF.
        objects = Concat(objects, Tlv(0x81, TwoBytes(UsedBytes(file))));
        objects = Concat(objects, Tlv(0x82, {0x38}));
    }
    else
    {
        objects = Concat(objects, Tlv(0x80, TwoBytes(file.content.size())));
        objects = Concat(objects, Tlv(0x82, {0x01}));
    }
    objects = Concat(objects, Tlv(0x83, TwoBytes(file.fid)));
    if (file.IsDf() && !file.dfName.empty())
        objects = Concat(objects, Tlv(0x84, file.dfName));
    objects = Concat(objects, Tlv(0x8A, {file.lifeCycle}));
    return Tlv(0x6F, objects);
}

// SELECT: the ISO selection; an empty path from the MF selects the MF; P2
// 00 answers the CardOS control information.
ResponseApdu Select(Card& card, const CommandApdu& command)
{
    FileSystem& files = card.Files();
    // This branch does not look at P2, so the control information is always returned here.
    if (command.p1 == 0x08 && command.data.empty())
        files.Select(&files.Mf());
    else
    {
        CommandApdu quiet = command;
        // P2 0C asks the ISO selection for no response data, since the answer is built below. The
        // command is const, hence the copy.
        if (command.p2 == 0x00)
            quiet.p2 = 0x0C;
        const ResponseApdu selected = iso::Select(card, quiet);
        // Errors go back unchanged, and so does any answer to a P2 other than 00.
        if (selected.sw != card.Sw().ok || command.p2 != 0x00)
            return selected;
    }
    // A selected EF comes first; without one the selection ended on a DF.
    const File* current = files.CurrentEf() ? files.CurrentEf() : files.CurrentDf();
    return ResponseApdu(ControlInformation(*current));
}

// GET DATA (CA) of the card's own data objects, P1 01.  OpenSC asks for
// other objects as well; this card has no data under them and answers
// 6A88.
ResponseApdu GetData(Card& card, const CommandApdu& command, int version)
{
    const StatusWords& sw = card.Sw();
    if (command.p1 != 0x01)
        return sw.wrongP1P2;
    switch (command.p2)
    {
    case 0x80:
    {
        const std::string text = cardos::InfoText(version);
        return ResponseApdu(Bytes(text.begin(), text.end()));
    }
    case 0x81:
        return ResponseApdu(cardos::ChipData());
    case 0x83:
        return ResponseApdu(Bytes{cardos::kLifeCycle});
    case 0x87:
    {
        Bytes path;
        // Climbs from the current DF and puts each identifier in front, so the path reads from the
        // top down. The MF has no parent and is left out: in DF 4401 below 5015 the answer is 50
        // 15 44 01, in the MF it is empty.
        for (const File* df = card.Files().CurrentDf(); df && df->Parent(); df = df->Parent())
            path.insert(path.begin(), {static_cast<uint8_t>(df->fid >> 8), static_cast<uint8_t>(df->fid)});
        return ResponseApdu(path);
    }
    case 0x8A:
        // A constant, not reduced by the files the card holds.
        return ResponseApdu(TwoBytes(cardos::kFreeMemory));
    default:
        return sw.referenceNotFound;
    }
}

// DELETE FILE (E4): the child of the current DF named by the data, when
// its update right is met.
ResponseApdu DeleteFile(Card& card, const CommandApdu& command)
{
    const StatusWords& sw = card.Sw();
    if (command.p1 != 0x00 || command.p2 != 0x00)
        return sw.wrongP1P2;
    if (command.data.size() != 2)
        return sw.lcInconsistent;
    FileSystem& files = card.Files();
    File* df = files.CurrentDf();
    const uint16_t fid = static_cast<uint16_t>(command.data[0] << 8 | command.data[1]);
    File* file = df->Child(fid);
    if (!file)
        return sw.fileNotFound;
    // Deleting a file needs the right to change it.
    if (!card.Allowed(file->updateAccess))
        return sw.securityStatus;
    // The file to be deleted may be the current EF. Selecting its DF first keeps the card from
    // pointing at a removed file.
    files.Select(df);
    df->RemoveChild(fid);
    return sw.ok;
}

// MANAGE SECURITY ENVIRONMENT: CardOS takes the template from P2 and does
// not need the usage bits of P1 (SET is 01 with or without them).
ResponseApdu SetEnvironment(Card& card, const CommandApdu& command)
{
    CommandApdu set = command;
    // P1 01 becomes 41 for the signature template B6 and 81 for any other P2. Other values of P1,
    // such as F3, pass unchanged.
    if (set.p1 == 0x01)
        set.p1 = set.p2 == 0xB6 ? 0x41 : 0x81;
    return iso::ManageSecurityEnvironment(card, set);
}

// SecurityOperation uses the result twice: 0 means the code is no ECDSA algorithm, another value
// is the exact hash length required. A new code is needed here and in the algorithm list of
// CardOsCard.
size_t EcdsaDigestSize(uint8_t algorithm)
{
    switch (algorithm)
    {
    case 0x14:
        return 20;
    case 0x34:
        return 28;
    case 0x44:
        return 32;
    case 0x54:
        return 48;
    case 0x64:
        return 64;
    default:
        return 0;
    }
}

// PERFORM SECURITY OPERATION: COMPUTE DIGITAL SIGNATURE (9E9A) with the DST,
// DECIPHER (8086, a padding indicator 00 first) with the CT.
ResponseApdu SecurityOperation(Card& card, const CommandApdu& command, int version)
{
    const StatusWords& sw = card.Sw();
    const unsigned operation = command.p1 << 8 | command.p2;
    if (operation != 0x9E9A && operation != 0x8086)
        return sw.wrongP1P2;
    const bool sign = operation == 0x9E9A;
    const SecurityTemplate entry = card.Template(sign ? 0xB6 : 0xB8);
    // The order of the checks decides which status word a command with several faults gets:
    // template, key, usage, PIN, then data.
    if (!entry.set)
        return sw.conditions;
    Key* key = card.FindKey(entry.key);
    if (!key)
        return sw.referenceNotFound;
    // DECIPHER with an EC key is a key agreement, so that key needs the agree bit instead of
    // decipher.
    const unsigned usage = sign ? kUsageSign : key->IsRsa() ? kUsageDecipher : kUsageAgree;
    if (!(key->usage & usage))
        return sw.conditions;
    if (!card.Allowed(key->pin))
        return sw.securityStatus;
    if (command.data.empty())
        return sw.wrongLength;
    Bytes out;
    if (sign)
    {
        Mechanism mechanism;
        if (key->IsRsa())
        {
            // Version 4 chooses by length, not by algorithm: with a 2048 bit key, 256 bytes are
            // signed raw, while a DigestInfo of 51 bytes gets PKCS#1 padding. Other versions need
            // the algorithm set beforehand.
            if (version == 4)
                mechanism = command.data.size() == key->Size() ? Mechanism::RsaRaw : Mechanism::RsaPkcs1;
            else if (entry.hasAlgorithm && entry.algorithm == cardos::kAlgRsaPkcs1)
                mechanism = Mechanism::RsaPkcs1;
            else
                return sw.conditions;
        }
        else
        {
            if (version == 4 || !entry.hasAlgorithm || EcdsaDigestSize(entry.algorithm) == 0)
                return sw.conditions;
            // The hash must fit the algorithm exactly: 44 takes 32 bytes and nothing else.
            if (command.data.size() != EcdsaDigestSize(entry.algorithm))
                return sw.wrongData;
            mechanism = Mechanism::Ecdsa;
        }
        if (!key->Sign(mechanism, "", command.data, out))
            return sw.wrongData;
        return ResponseApdu(out);
    }
    if (command.data[0] != 0x00)
        return sw.wrongData;
    // Drops the padding indicator. What remains is the RSA cryptogram or, for an EC key, the other
    // side's public point.
    const Bytes cryptogram(command.data.begin() + 1, command.data.end());
    if (key->IsRsa())
    {
        // Version 4 deciphers raw, so the padding stays in the answer for the caller to strip;
        // other versions return the bare message.
        if (!key->Decipher(version == 4 ? Mechanism::RsaRaw : Mechanism::RsaPkcs1, "", cryptogram, out))
            return sw.wrongData;
        return ResponseApdu(out);
    }
    if (version == 4 || !entry.hasAlgorithm || entry.algorithm != cardos::kAlgEcdh)
        return sw.conditions;
    if (!key->Agree(cryptogram, out))
        return sw.wrongData;
    return ResponseApdu(out);
}

} // namespace

namespace cardos
{

Bytes ChipData()
{
    // The head fills the first 16 bytes and the other 16 stay 00. A longer head must not exceed
    // the 32 bytes, as std::copy does not grow the vector.
    Bytes data(32, 0x00);
    // Production site and date, then the serial number: 04D2 and 00BC614E.
    const Bytes head = FromHex("0011223344556677 8899 04D2 00BC614E");
    std::copy(head.begin(), head.end(), data.begin());
    return data;
}

const char* InfoText(int version)
{
    return version == 4 ? "CardOS V4.3 simulated card" : "CardOS V5.0 simulated card";
}

} // namespace cardos

// Any version other than 4 gives the 5.0 card. Fields not assigned here keep the values of the
// generic card.
Personality CardOsCard(int version)
{
    Personality p = GenericIsoCard(1);
    p.name = version == 4 ? "CardOS 4.3" : "CardOS 5.0";
    p.atr = FromHex(version == 4 ? "3BF2180002C10A31FE55C80776" : "3BD218008131FE58C90114");
    p.protocol = 1;
    p.cla = 0x00;
    p.chaining = true;
    // Without extended length, a 2048 bit cryptogram with its indicator, 257 bytes, is too long
    // for one short command of at most 255 and has to be chained.
    p.extendedLength = version != 4;
    // Replaces the whole generic table, so an instruction not listed, such as 88, has no handler.
    // The lambdas capture version by value because they are called after this function has
    // returned.
    p.handlers = {
        {0xA4, Select},
        {0xB0, iso::ReadBinary},
        {0xD6, iso::UpdateBinary},
        {0x20, iso::Verify},
        {0x24, iso::ChangeReferenceData},
        {0x2C, iso::ResetRetryCounter},
        {0x22, SetEnvironment},
        {0x2A, [version](Card& card, const CommandApdu& c) { return SecurityOperation(card, c, version); }},
        {0x84, iso::GetChallenge},
        {0xCA, [version](Card& card, const CommandApdu& c) { return GetData(card, c, version); }},
        {0xE4, DeleteFile},
    };
    // Version 4 keeps this list empty; its mechanism follows from the key and the data length in
    // SecurityOperation.
    p.algorithms.clear();
    if (version != 4)
    {
        p.algorithms = {
            {cardos::kAlgRsaPkcs1, {Mechanism::RsaPkcs1, ""}},
            {0x14, {Mechanism::Ecdsa, ""}},
            {0x34, {Mechanism::Ecdsa, ""}},
            {0x44, {Mechanism::Ecdsa, ""}},
            {0x54, {Mechanism::Ecdsa, ""}},
            {0x64, {Mechanism::Ecdsa, ""}},
            {cardos::kAlgEcdh, {Mechanism::Ecdh, ""}},
        };
    }
    return p;
}

} // namespace cardsim
