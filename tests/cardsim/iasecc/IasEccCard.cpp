// The IAS ECC personality (see IasEccCard.h), written from the family's
// public behaviour and ISO 7816-4/-8.
#include "cardsim/iasecc/IasEccCard.h"

#include "cardsim/IsoCommands.h"

#include <openssl/evp.h>

#include <algorithm>

namespace cardsim
{
// A named namespace: the personalities are compiled in batches, and these
// helpers' names are those of other families' helpers.
namespace iasecc_detail
{

using StatePtr = std::shared_ptr<iasecc::State>;

// The ATRs of IAS ECC table rows 0, 1 and 6.
const char* const kAtrs[] = {
    "3B7F9600000031B8644070141073940180829000",
    "3BDD18008131FE4580F9A000000077010800079000FE",
    "3BDF960080B1FE451F830031C0640C610100235345430F90004F",
};

// The handlers return these status words directly as the whole answer, with no response data.
constexpr uint16_t kNotSatisfied = 0x6982;
constexpr uint16_t kConditions = 0x6985;
constexpr uint16_t kNoReference = 0x6A88;
constexpr uint16_t kWrongData = 0x6A80;
constexpr uint16_t kExists = 0x6A89;

// The DigestInfo prefix of each RSA signature algorithm and the hash size.
struct RsaAlgorithm
{
    // The algorithm byte that MSE SET puts into the signature template; Signature looks the row up
    // by it.
    uint8_t reference;
    // In bytes. It must agree with the last byte of the prefix: row 0x42 ends in 04 20, and 0x20
    // is 32.
    size_t hashSize;
    // Hex of the DER that goes before the hash. For row 0x42 it is 19 bytes, which with the 32 of
    // the hash make the 51 bytes that 30 31 announces (0x31 is 49, plus tag and length).
    const char* prefix;
};
const RsaAlgorithm kRsaAlgorithms[] = {
    {0x12, 20, "3021300906052B0E03021A05000414"},
    {0x32, 28, "302D300D06096086480165030402040500041C"},
    {0x42, 32, "3031300D060960864801650304020105000420"},
    {0x52, 48, "3041300D060960864801650304020205000430"},
    {0x62, 64, "3051300D060960864801650304020305000440"},
};
// The hash template's algorithms and their hash sizes.
const std::map<uint8_t, size_t> kHashAlgorithms = {
    {0x10, 20}, {0x30, 28}, {0x40, 32}, {0x50, 48}, {0x60, 64}};

// Drops bit 8 before the lookup, so 0x81 and 0x01 find the same key. The callers treat a null
// result as an unknown reference.
Key* KeyOf(Card& card, uint8_t reference)
{
    return card.FindKey(reference & 0x7F);
}

// A PIN reference of an SCB (its secure-messaging bit is kept apart, in
// State::secureUpdates); kNever for an SE the card does not know.
uint8_t AccessOf(const iasecc::State& state, uint8_t scb)
{
    // 00 names no security environment, so it is settled here; the other conditions are looked up
    // among the card's environments.
    if (scb == 0x00)
        return kAlways;
    return iasecc::AccessOfCondition(state, scb);
}

// The SCB of each operation of a compact rule: bit 0x02 and 0x01 of the
// mode, in the order the mode bits stand.
void RuleConditions(const Bytes& rule, uint8_t& update, uint8_t& read)
{
    // Both results start as never, so an empty or short rule, or one whose mode byte leaves an
    // operation out, denies it. Example: in 7B 13 FF FF FF 13 00 the mode has bits 40, 20, 10, 08,
    // 02 and 01, so update is the fifth condition, 13, and read the sixth, 00.
    update = 0xFF;
    read = 0xFF;
    if (rule.empty())
        return;
    size_t at = 1;
    for (uint8_t bit = 0x40; bit != 0; bit >>= 1)
    {
        // A clear mode bit has no condition byte in the rule, so the position must not advance for
        // it.
        if ((rule[0] & bit) == 0)
            continue;
        // The rule ended before its mode byte was used up; the operations not reached keep 0xFF.
        if (at >= rule.size())
            return;
        if (bit == 0x02)
            update = rule[at];
        else if (bit == 0x01)
            read = rule[at];
        ++at;
    }
}

// The elements of a BER-TLV list with one- or two-byte tags.
std::map<unsigned, Bytes> Elements(const Bytes& data)
{
    // Parsing stops at the first malformed element and returns those before it, with no sign of
    // the error, so callers must check that the tags they need are there. A repeated tag keeps its
    // last value.
    std::map<unsigned, Bytes> out;
    size_t at = 0;
    while (at + 2 <= data.size())
    {
        unsigned tag = data[at++];
        // Low five bits all set mean that a second tag byte follows, so 7F 49 becomes 0x7F49. A
        // third tag byte is not handled: the 01 of BF 8A 01 would be taken for a length, which is
        // why FamilyPutData checks that header by hand.
        if ((tag & 0x1F) == 0x1F && at < data.size())
            tag = tag << 8 | data[at++];
        if (at >= data.size())
            break;
        size_t length = data[at++];
        // 81 is followed by one length byte, so a value can have up to 255 bytes; longer length
        // forms end the parse.
        if (length == 0x81 && at < data.size())
            length = data[at++];
        else if (length >= 0x80)
            break;
        // An element cut off by the end of the data is dropped whole rather than returned
        // shortened.
        if (at + length > data.size())
            break;
        out[tag] = Bytes(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + length));
        at += length;
    }
    return out;
}

// Builds the answer to SELECT from the live file object, so the size, life cycle and access rule
// are those of the moment. The size (tag 80) is given for elementary files alone and the name (tag
// 84) for a DF that has one. A file of 300 bytes gives 80 02 01 2C.
Bytes Fcp(const iasecc::State& state, const File& file)
{
    Bytes inner;
    const Bytes fid = {static_cast<uint8_t>(file.fid >> 8), static_cast<uint8_t>(file.fid)};
    if (!file.IsDf())
    {
        const size_t size = file.content.size();
        inner = Tlv(0x80, {static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)});
        inner = Concat(inner, Tlv(0x82, {0x01}));
    }
    else
        inner = Tlv(0x82, {0x38});
    inner = Concat(inner, Tlv(0x83, fid));
    if (file.IsDf() && !file.dfName.empty())
        inner = Concat(inner, Tlv(0x84, file.dfName));
    inner = Concat(inner, Tlv(0x8A, {file.lifeCycle}));
    uint8_t update = iasecc::ConditionOf(state, file.updateAccess);
    // Secure messaging besides the PIN; a deletion needs the PIN alone.
    const uint8_t remove = update;
    // Bit 0x40 marks the condition as needing secure messaging: 13 becomes 53. FamilyCreateFile
    // reads the same bit when a file is made.
    if (state.secureUpdates.count(file.fid) != 0 && update != 0xFF)
        update = static_cast<uint8_t>(update | 0x40);
    // Each mode byte has six bits set, and six conditions follow in the order of those bits from
    // 0x40 down. 7E has bit 0x04 but not 0x01, 7B the reverse, so the last byte is an update
    // condition for a DF and the read condition for a file. The layout must stay the one
    // RuleConditions reads.
    const Bytes rule =
        file.IsDf()
            ? Bytes{0x7E, remove, 0xFF, 0xFF, 0xFF, update, update}
            : Bytes{0x7B, remove, 0xFF, 0xFF, 0xFF, update, iasecc::ConditionOf(state, file.readAccess)};
    inner = Concat(inner, Tlv(0xA1, Tlv(0x8C, rule)));
    return Tlv(0x62, inner);
}

// Selects in one of three ways (the MF, a path from the MF, or the generic command) and then
// answers with this family's own template, whichever way was taken.
Handler FamilySelect(const StatePtr& state)
{
    return [state](Card& card, const CommandApdu& command) -> ResponseApdu
    {
        FileSystem& files = card.Files();
        const bool mf = command.data == Bytes{0x3F, 0x00};
        ResponseApdu selected(0x9000);
        if (mf && command.p1 <= 0x02)
            files.ResetSelection();
        else if (command.p1 == 0x09 && command.data.size() >= 2 && command.data[0] == 0x3F &&
                 command.data[1] == 0x00)
        {
            // A path that begins with the MF's identifier starts at the MF.
            File* file =
                command.data.size() == 2
                    ? &files.Mf()
                    : files.FindPath(&files.Mf(), Bytes(command.data.begin() + 2, command.data.end()));
            if (file == nullptr)
                return card.Sw().fileNotFound;
            files.Select(file);
        }
        else
        {
            // The generic command is run on a copy whose P2 asks for no file data, because the
            // template is built below. The caller's own P2 still decides whether it is returned.
            CommandApdu plain = command;
            plain.p2 = 0x0C;
            selected = iso::Select(card, plain);
            if (selected.sw != 0x9000)
                return selected;
        }
        if ((command.p2 & 0x0C) == 0x0C)
            return ResponseApdu(0x9000);
        // An elementary file is described if one is current after the selection, otherwise the DF.
        const File* file = files.CurrentEf() != nullptr ? files.CurrentEf() : files.CurrentDf();
        return ResponseApdu(Fcp(*state, *file));
    };
}

Handler FamilyUpdateBinary(const StatePtr& state)
{
    return [state](Card& card, const CommandApdu& command) -> ResponseApdu
    {
        // The check covers the form with P1 bit 8 clear, where the rest of P1 and P2 is an offset
        // into the current file. A file listed in secureUpdates then accepts the command only
        // while underSm is set; the refusal is counted before the generic handler can touch the
        // content.
        const File* ef = card.Files().CurrentEf();
        if (ef != nullptr && (command.p1 & 0x80) == 0 && state->secureUpdates.count(ef->fid) != 0 &&
            !state->underSm)
        {
            ++state->refusedSecure;
            return kNotSatisfied;
        }
        return iso::UpdateBinary(card, command);
    };
}

Handler FamilyGetChallenge(const StatePtr& state)
{
    return [state](Card& card, const CommandApdu& command) -> ResponseApdu
    {
        ResponseApdu answer = iso::GetChallenge(card, command);
        // A failed command also forgets the previous challenge, so EXTERNAL AUTHENTICATE needs a
        // fresh successful one.
        state->challenge = answer.sw == 0x9000 ? answer.data : Bytes{};
        return answer;
    };
}

// Two-key triple DES in ECB mode. The key must have at least 16 bytes, which the default key has
// and FamilyPutData demands of a new one. The block must be a multiple of 8 bytes, since padding
// is off; the caller passes exactly 8.
Bytes EncipherEcb(const Bytes& key, const Bytes& block)
{
    Bytes out(block.size() + 8);
    int length = 0;
    int last = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_des_ede_ecb(), nullptr, key.data(), nullptr);
    // With padding on, an 8-byte challenge would encipher to 16 bytes and never equal the 8-byte
    // answer expected from the host.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &length, block.data(), static_cast<int>(block.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + length, &last);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(length + last));
    return out;
}

// Last of three commands: MSE SET of template A4 with algorithm 9C and key 01, then GET CHALLENGE,
// then this one with the enciphered challenge. If either of the first two is lacking, the answer
// is 6985 and no comparison is made.
Handler FamilyExternalAuthenticate(const StatePtr& state)
{
    return [state](Card& card, const CommandApdu& command) -> ResponseApdu
    {
        const SecurityTemplate& at = card.Template(0xA4);
        if (!at.set || !at.hasAlgorithm || at.algorithm != 0x9C || at.key != 0x01 ||
            state->challenge.size() != 8)
            return kConditions;
        const Bytes expected = EncipherEcb(state->adminKey, state->challenge);
        // A challenge answers once.
        state->challenge.clear();
        // The whole vectors are compared, so an answer of the wrong length fails as well. Since
        // the challenge is already gone, another attempt needs a new GET CHALLENGE.
        if (command.data != expected)
        {
            state->adminAuthenticated = false;
            return 0x6300;
        }
        state->adminAuthenticated = true;
        // Access conditions name the administrator by a PIN reference, so the success is recorded
        // on that PIN too, if the card has one.
        if (Pin* admin = card.FindPin(iasecc::kAdmin))
            admin->verified = true;
        return 0x9000;
    };
}

Handler FamilyManageSecurityEnvironment(const StatePtr& state)
{
    return [state](Card& card, const CommandApdu& command) -> ResponseApdu
    {
        // Only the low half of P1 is compared, so 41 and 81 are both taken as SET.
        if ((command.p1 & 0x0F) == 0x01 && command.p2 == 0xAA)
        {
            const auto elements = Elements(command.data);
            const auto algorithm = elements.find(0x80);
            if (algorithm == elements.end() || algorithm->second.size() != 1 ||
                kHashAlgorithms.count(algorithm->second[0]) == 0)
                return kWrongData;
            // Choosing an algorithm discards a hash kept earlier; otherwise Signature could sign a
            // value made under the previous choice.
            state->hashAlgorithm = algorithm->second[0];
            state->hash.clear();
            return 0x9000;
        }
        if ((command.p1 & 0x0F) == 0x01 && command.p2 == 0xA4)
        {
            // The administrator key (algorithm 9C, key 01) and the device-
            // authentication key BF 8A 03 (8C, key 83) are symmetric SDOs,
            // not key pairs.
            const auto elements = Elements(command.data);
            const auto algorithm = elements.find(0x80);
            const auto reference = elements.find(0x83);
            for (const auto& [algorithmByte, keyByte] :
                 {std::pair<uint8_t, uint8_t>{0x9C, 0x01}, {0x8C, 0x83}})
            {
                // A template with neither of the two algorithms leaves the loop and goes on to the
                // generic command. One that has such an algorithm but the wrong key reference is
                // refused with 6A88 instead.
                if (algorithm == elements.end() || algorithm->second != Bytes{algorithmByte})
                    continue;
                if (reference == elements.end() || reference->second != Bytes{keyByte})
                    return kNoReference;
                // The template is replaced as a whole, so nothing from an earlier MSE remains in
                // it.
                SecurityTemplate entry;
                entry.set = true;
                entry.key = keyByte;
                entry.hasAlgorithm = true;
                entry.algorithm = algorithmByte;
                card.Template(0xA4) = entry;
                return 0x9000;
            }
        }
        // A key reference with bit 8 names a key of the current DF.
        CommandApdu local = command;
        // Walks the one-byte tag and length pairs and clears bit 8 of one-byte references: 84 01
        // 81 becomes 84 01 01. The bound i + 2 guarantees that the length and the first value byte
        // exist before they are read.
        for (size_t i = 0; i + 2 < local.data.size(); i += 2 + local.data[i + 1])
            if ((local.data[i] == 0x84 || local.data[i] == 0x83) && local.data[i + 1] == 1)
                local.data[i + 2] &= 0x7F;
        return iso::ManageSecurityEnvironment(card, local);
    };
}

// The key of a template, usable for the usage and its PIN verified.
uint16_t TemplateKey(Card& card, uint8_t crt, unsigned usage, Key*& key, SecurityTemplate& entry)
{
    // Returns 0 when the key may be used and otherwise the status word to answer, so callers can
    // test the result directly. The checks run from 6985 (no template set) through 6A88 (no such
    // key) to 6982 (wrong usage or access not granted); key and entry are meant for use only after
    // a 0.
    entry = card.Template(crt);
    if (!entry.set)
        return kConditions;
    key = KeyOf(card, entry.key);
    if (key == nullptr)
        return kNoReference;
    if ((key->usage & usage) == 0 || !card.Allowed(key->pin))
        return kNotSatisfied;
    return 0;
}

ResponseApdu Signature(Card& card, const StatePtr& state, const CommandApdu& command)
{
    Key* key = nullptr;
    SecurityTemplate entry;
    if (const uint16_t status = TemplateKey(card, 0xB6, kUsageSign, key, entry))
        return status;
    // A hash in the command takes precedence, and one kept from PSO HASH then stays for a later
    // signature.
    Bytes hash = command.data;
    if (hash.empty())
    {
        // The hash the card kept from PSO HASH.
        if (state->hash.empty())
            return kConditions;
        hash = state->hash;
        // A kept hash serves one signature attempt; the next needs PSO HASH again, even if this
        // one fails below.
        state->hash.clear();
    }
    Bytes out;
    if (key->IsRsa())
    {
        const auto row = std::find_if(std::begin(kRsaAlgorithms), std::end(kRsaAlgorithms),
                                      [&](const RsaAlgorithm& r) { return r.reference == entry.algorithm; });
        if (row == std::end(kRsaAlgorithms))
            return kConditions;
        // The prefix states the length of the hash, so a hash of another size would give a
        // malformed DigestInfo.
        if (hash.size() != row->hashSize)
            return kWrongData;
        if (!key->Sign(Mechanism::RsaPkcs1, "", Concat(FromHex(row->prefix), hash), out))
            return kWrongData;
        return ResponseApdu(out);
    }
    // For ECDSA the algorithm byte is only checked for membership; the hash is signed as it came,
    // without a prefix or a size check here.
    static const std::set<uint8_t> kEcdsa = {0x14, 0x34, 0x44, 0x54, 0x64};
    if (kEcdsa.count(entry.algorithm) == 0)
        return kConditions;
    if (!key->Sign(Mechanism::Ecdsa, "", hash, out))
        return kWrongData;
    return ResponseApdu(out);
}

ResponseApdu Decipher(Card& card, const CommandApdu& command)
{
    Key* key = nullptr;
    SecurityTemplate entry;
    // Read before the template is checked, because the algorithm decides which usage the key must
    // have: 0B means key agreement, anything else deciphering.
    const bool agree = card.Template(0xB8).algorithm == 0x0B;
    if (const uint16_t status = TemplateKey(card, 0xB8, agree ? kUsageAgree : kUsageDecipher, key, entry))
        return status;
    const Bytes& data = command.data;
    Bytes out;
    if (agree)
    {
        // Key agreement takes 00 followed by the other party's public value; the leading byte is
        // removed before the key sees it.
        if (key->IsRsa() || data.size() < 2 || data[0] != 0x00)
            return kWrongData;
        if (!key->Agree(Bytes(data.begin() + 1, data.end()), out))
            return kWrongData;
        return ResponseApdu(out);
    }
    // An RSA cryptogram must come after a leading 81, which is removed as well.
    if (!key->IsRsa() || data.size() < 2 || data[0] != 0x81)
        return kWrongData;
    const Bytes cryptogram(data.begin() + 1, data.end());
    bool good = false;
    if (entry.algorithm == 0x1A)
        good = key->Decipher(Mechanism::RsaPkcs1, "", cryptogram, out);
    else if (entry.algorithm == 0x2A)
        good = key->Decipher(Mechanism::RsaOaep, "SHA1", cryptogram, out);
    else
        return kConditions;
    return good ? ResponseApdu(out) : ResponseApdu(kWrongData);
}

Handler FamilyPerformSecurityOperation(const StatePtr& state)
{
    return [state](Card& card, const CommandApdu& command) -> ResponseApdu
    {
        // P1 and P2 are joined into one number: 90 A0 is hashing, 9E 9A signing and 80 86
        // deciphering.
        const unsigned operation = command.p1 << 8 | command.p2;
        if (operation == 0x90A0)
        {
            // 90 { intermediate hash, 8-byte bit count } 80 { last block }.
            const auto size = kHashAlgorithms.find(state->hashAlgorithm);
            if (size == kHashAlgorithms.end())
                return kConditions;
            const auto elements = Elements(command.data);
            const auto value = elements.find(0x90);
            // For algorithm 0x40 the value of tag 90 must have 32 + 8 = 40 bytes. Tag 80 must be
            // present but empty, so the host has to finish the hash itself and leave no last block
            // to the card.
            if (value == elements.end() || value->second.size() != size->second + 8 ||
                elements.count(0x80) == 0 || !elements.at(0x80).empty())
                return kWrongData;
            // Only the hash is kept, for the next Signature without data; the 8-byte count after
            // it is dropped.
            state->hash.assign(value->second.begin(),
                               value->second.begin() + static_cast<long>(size->second));
            return 0x9000;
        }
        if (operation == 0x9E9A)
            return Signature(card, state, command);
        if (operation == 0x8086)
            return Decipher(card, command);
        return card.Sw().wrongP1P2;
    };
}

Handler FamilyInternalAuthenticate()
{
    return [](Card& card, const CommandApdu& command) -> ResponseApdu
    {
        Key* key = nullptr;
        SecurityTemplate entry;
        if (const uint16_t status = TemplateKey(card, 0xA4, kUsageAuthenticate, key, entry))
            return status;
        // The data is signed as given, without the DigestInfo prefix that Signature adds, so the
        // host must supply whatever structure it wants inside the padding.
        if (!key->IsRsa() || entry.algorithm != 0x02 || command.data.empty())
            return kConditions;
        Bytes out;
        if (!key->Sign(Mechanism::RsaPkcs1, "", command.data, out))
            return kWrongData;
        return ResponseApdu(out);
    };
}

// The header of a private RSA key's SDO.
Bytes KeyHeader(const iasecc::State& state, const Key& key)
{
    // The condition of an operation is that of the key's PIN if the key has the usage, else never.
    // A key for signing alone under condition 13 starts its rule with 7E 13 FF FF.
    const auto scb = [&](unsigned usage)
    { return (key.usage & usage) != 0 ? iasecc::ConditionOf(state, key.pin) : uint8_t{0xFF}; };
    const uint8_t admin = iasecc::ConditionOf(state, iasecc::kAdmin);
    const Bytes rule = {0x7E, scb(kUsageSign), scb(kUsageAuthenticate), scb(kUsageDecipher), admin, admin,
                        0x00};
    const size_t bytes = key.Size();
    Bytes header = state.gemalto ? Tlv(0x9E, {static_cast<uint8_t>(key.usage)}) : Tlv(0x8A, {0x05});
    header = Concat(header, Tlv(0x80, {static_cast<uint8_t>(bytes >> 8), static_cast<uint8_t>(bytes)}));
    header = Concat(header, Tlv(0xA1, Tlv(0x8C, rule)));
    const Bytes body = Tlv(0xA0, header);
    // The tag BF 90 kr has three bytes, so tag and length are written by hand. The length fits one
    // byte: the header has 3 + 4 + 11 = 18 bytes and its A0 wrapper makes the body 20, or 0x14.
    Bytes sdo = {0xBF, 0x90, key.reference, static_cast<uint8_t>(body.size())};
    return Tlv(0x70, Concat(sdo, body));
}

Handler FamilyGetData(const StatePtr& state)
{
    return [state](Card& card, const CommandApdu& command) -> ResponseApdu
    {
        if (command.p1 != 0x3F || command.p2 != 0xFF)
            return card.Sw().wrongP1P2;
        // 4D { 70 { BF 90 kr ... } }: the header of private key kr; the
        // public keys and the device key's information.
        const Bytes& data = command.data;
        ResponseApdu keyAnswer;
        // Key objects get the first look at the request; a true result means that keyAnswer
        // already holds the answer, be it data or an error.
        if (iasecc::KeyGetData(card, *state, data, keyAnswer))
            return keyAnswer;
        // Both nested lengths must reach exactly to the end of the data. The shortest accepted
        // request is 4D 05 70 03 BF 90 kr, 7 bytes: 5 + 2 and 3 + 4.
        if (data.size() < 7 || data[0] != 0x4D || data[1] + 2u != data.size() || data[2] != 0x70 ||
            data[3] + 4u != data.size())
            return kWrongData;
        if (data[4] != 0xBF || data[5] != 0x90)
            return kNoReference;
        const Key* key = KeyOf(card, data[6]);
        if (key == nullptr || !key->IsRsa())
            return kNoReference;
        return ResponseApdu(KeyHeader(*state, *key));
    };
}

Handler FamilyPutData(const StatePtr& state)
{
    return [state](Card& card, const CommandApdu& command) -> ResponseApdu
    {
        if (command.p1 != 0x3F || command.p2 != 0xFF)
            return card.Sw().wrongP1P2;
        // 70 { BF 8A 01 { A2 { 91 key, 90 second part } } }, or a key SDO.
        const Bytes& data = command.data;
        ResponseApdu keyAnswer;
        if (iasecc::KeyPutData(card, *state, data, keyAnswer))
            return keyAnswer;
        // The outer length counts from byte 2 and the inner one from byte 6, and both must end
        // with the data. Anything that is not the administrator key's object is answered as an
        // unknown reference.
        if (data.size() < 7 || data[0] != 0x70 || data[1] + 2u != data.size() || data[2] != 0xBF ||
            data[3] != 0x8A || data[4] != 0x01 || data[5] + 6u != data.size())
            return kNoReference;
        const auto parts = Elements(Bytes(data.begin() + 6, data.end()));
        if (parts.count(0xA2) == 0)
            return kWrongData;
        const auto values = Elements(parts.at(0xA2));
        // EncipherEcb reads 16 bytes of key, so no other length may be stored.
        if (values.count(0x91) == 0 || values.count(0x90) == 0 || values.at(0x91).size() != 16)
            return kWrongData;
        // Replacing the key takes an authentication with the current one. The format is checked
        // first, so malformed data gets 6A80 even without it.
        if (!state->adminAuthenticated)
            return kNotSatisfied;
        state->adminKey = values.at(0x91);
        state->adminSecondPart = values.at(0x90);
        return 0x9000;
    };
}

Handler FamilyCreateFile(const StatePtr& state)
{
    return [state](Card& card, const CommandApdu& command) -> ResponseApdu
    {
        if (command.p1 != 0x00 || command.p2 != 0x00)
            return card.Sw().wrongP1P2;
        const auto outer = Elements(command.data);
        if (outer.count(0x62) == 0)
            return kWrongData;
        const auto fcp = Elements(outer.at(0x62));
        if (fcp.count(0x82) == 0 || fcp.count(0x83) == 0 || fcp.at(0x83).size() != 2 || fcp.at(0x82).empty())
            return kWrongData;
        FileSystem& files = card.Files();
        File* parent = files.CurrentDf();
        // Creating a file counts as an update of the DF that will hold it: that DF's update
        // condition must be met, and secure messaging used if the DF is listed for it.
        if (!card.Allowed(parent->updateAccess) ||
            (state->secureUpdates.count(parent->fid) != 0 && !state->underSm))
            return kNotSatisfied;
        const uint16_t fid = static_cast<uint16_t>(fcp.at(0x83)[0] << 8 | fcp.at(0x83)[1]);
        if (parent->Child(fid) != nullptr)
            return kExists;
        // A template without a rule leaves both at never, so the new file can be neither read nor
        // updated.
        uint8_t update = 0xFF;
        uint8_t read = 0xFF;
        if (fcp.count(0xA1) != 0)
        {
            const auto rules = Elements(fcp.at(0xA1));
            if (rules.count(0x8C) != 0)
                RuleConditions(rules.at(0x8C), update, read);
        }
        File* made = nullptr;
        if (fcp.at(0x82)[0] == 0x38)
        {
            made = &parent->AddDf(fid, fcp.count(0x84) != 0 ? fcp.at(0x84) : Bytes{});
            made->updateAccess = AccessOf(*state, update);
            // FF, never, has bit 0x40 set too and must not be mistaken for a secure-messaging
            // condition.
            if ((update & 0x40) != 0 && update != 0xFF)
                state->secureUpdates.insert(fid);
        }
        else if (fcp.at(0x82)[0] == 0x01)
        {
            if (fcp.count(0x80) == 0 || fcp.at(0x80).size() != 2)
                return kWrongData;
            // The size is big-endian: 02 00 gives a file of 512 zero bytes.
            const size_t size = static_cast<size_t>(fcp.at(0x80)[0] << 8 | fcp.at(0x80)[1]);
            made = &parent->AddTransparent(fid, Bytes(size, 0x00));
            made->readAccess = AccessOf(*state, read);
            made->updateAccess = AccessOf(*state, update);
            if ((update & 0x40) != 0 && update != 0xFF)
                state->secureUpdates.insert(fid);
        }
        else
            return kWrongData;
        // The new file becomes the current one, so an UPDATE BINARY can follow without a SELECT.
        files.Select(made);
        return 0x9000;
    };
}

Handler FamilyDeleteFile()
{
    return [](Card& card, const CommandApdu& command) -> ResponseApdu
    {
        if (command.p1 != 0x00 || command.p2 != 0x00 || !command.data.empty())
            return card.Sw().wrongP1P2;
        FileSystem& files = card.Files();
        // The command carries no identifier: it deletes the current elementary file or, if there
        // is none, the current DF.
        File* file = files.CurrentEf() != nullptr ? files.CurrentEf() : files.CurrentDf();
        File* parent = file->Parent();
        // A file without a parent, such as the MF, cannot be deleted.
        if (parent == nullptr)
            return kConditions;
        if (!card.Allowed(parent->updateAccess))
            return kNotSatisfied;
        // The selection moves to the parent before the file is removed, so that it does not go on
        // pointing at a file that no longer exists.
        files.Select(parent);
        parent->RemoveChild(file->fid);
        return 0x9000;
    };
}

} // namespace iasecc_detail

uint8_t iasecc::ConditionOf(const State& state, uint8_t access)
{
    // Turns an access value back into a condition byte: the environment's number in the low half,
    // with 0x30 for the administrator or 0x10 for another PIN. With the row 0 environments the
    // user PIN gives 13 and the administrator 34. A PIN that no environment names gives FF.
    if (access == kAlways)
        return 0x00;
    if (access == kNever)
        return 0xFF;
    for (const auto& [environment, pin] : state.environments)
        if (pin == access)
            return static_cast<uint8_t>((pin == kAdmin ? 0x30 : 0x10) | environment);
    return 0xFF;
}

Bytes iasecc::DefaultAdminKey()
{
    return FromHex("404142434445464748494A4B4C4D4E4F");
}

Personality IasEccCard(int row, std::shared_ptr<iasecc::State>* stateOut)
{
    // The handlers below share this one object, which is how a challenge, hash or authentication
    // from one command reaches the next. Each personality gets its own, so two cards do not affect
    // each other.
    auto state = std::make_shared<iasecc::State>();
    state->gemalto = row == 0;
    // Environment number to PIN reference. The numbers differ between row 0 and the rest: 3 is the
    // user PIN on row 0 but the administrator elsewhere.
    state->environments =
        state->gemalto
            ? std::map<uint8_t, uint8_t>{{3, iasecc::kUserPin}, {6, iasecc::kSecondPin}, {4, iasecc::kAdmin}}
            : std::map<uint8_t, uint8_t>{{2, iasecc::kUserPin}, {4, iasecc::kSecondPin}, {3, iasecc::kAdmin}};
    state->adminKey = iasecc::DefaultAdminKey();
    Personality p = GenericIsoCard(1);
    p.name = "ias-ecc";
    // Rows other than 0 and 6 share the second ATR.
    p.atr = FromHex(iasecc_detail::kAtrs[row == 0 ? 0 : row == 6 ? 2 : 1]);
    p.algorithms = {
        {0x02, {Mechanism::RsaPkcs1, ""}},    {0x1A, {Mechanism::RsaPkcs1, ""}},
        {0x2A, {Mechanism::RsaOaep, "SHA1"}}, {0x9C, {Mechanism::RsaRaw, ""}},
        {0x0B, {Mechanism::Ecdh, ""}},
    };
    for (const iasecc_detail::RsaAlgorithm& a : iasecc_detail::kRsaAlgorithms)
        p.algorithms[a.reference] = {Mechanism::RsaPkcs1, ""};
    for (uint8_t a : {0x14, 0x34, 0x44, 0x54, 0x64})
        p.algorithms[a] = {Mechanism::Ecdsa, ""};
    // From here the generic card's handlers are replaced, by instruction byte; several of the new
    // ones still call the iso functions for the common part.
    p.handlers[0xA4] = iasecc_detail::FamilySelect(state);
    p.handlers[0xD6] = iasecc_detail::FamilyUpdateBinary(state);
    p.handlers[0x84] = iasecc_detail::FamilyGetChallenge(state);
    p.handlers[0x82] = iasecc_detail::FamilyExternalAuthenticate(state);
    p.handlers[0x22] = iasecc_detail::FamilyManageSecurityEnvironment(state);
    p.handlers[0x2A] = iasecc_detail::FamilyPerformSecurityOperation(state);
    p.handlers[0x88] = iasecc_detail::FamilyInternalAuthenticate();
    p.handlers[0xCB] = iasecc_detail::FamilyGetData(state);
    p.handlers[0xDB] = iasecc_detail::FamilyPutData(state);
    p.handlers[0xE0] = iasecc_detail::FamilyCreateFile(state);
    p.handlers[0xE4] = iasecc_detail::FamilyDeleteFile();
    // These two receive the personality with the family's handlers already in place.
    iasecc::AddChannel(p, state);
    iasecc::AddKeyObjects(p, state);
    state->resizable = row == 6;
    // A caller that passes a pointer shares the live state with the handlers and can watch or
    // change it while the card runs.
    if (stateOut != nullptr)
        *stateOut = state;
    return p;
}

} // namespace cardsim
