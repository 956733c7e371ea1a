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

// These status words are returned straight from the handlers: a bare number converts to a
// ResponseApdu that has no data.
constexpr uint16_t kNoCurrentEf = 0x6986;
constexpr uint16_t kWrongData = 0x6A80;
constexpr uint16_t kWrongP1P2 = 0x6A86;
constexpr uint16_t kNoReference = 0x6A88;
constexpr uint16_t kConditions = 0x6985;
const Bytes kCardManager = FromHex("A000000018434D00");

// Gives the low 16 bits as two big-endian bytes, so 1024 becomes 04 00. Higher bits are dropped,
// so callers pass sizes, bit counts and identifiers that fit in two bytes.
Bytes Two(size_t value)
{
    return {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
}

// The bits of a big-endian number without its leading zero bits.
size_t BitLength(const Bytes& value)
{
    // Leading zero bytes are skipped first, then the zero bits of the first byte that counts. For
    // 01 00 01 no byte is skipped, n starts at 24 and seven shifts bring the top bit up, which
    // leaves 17. An empty or all-zero value gives 0, and that early return also keeps the shifting
    // loop from running on a zero byte.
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

// Goes from the current EF to its identifier, then through keyFiles to a key reference, and asks
// the card for that key. Null covers three cases that callers cannot tell apart: no EF is
// selected, the EF is not a key file, or the key file has no key yet. The card keeps the key, so
// the pointer is only for use within the command.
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
    // The card manager is recognised by its whole name and answered without touching the file
    // system. The current file stays as it was, and the command works even after the MF has been
    // deleted.
    if (command.p1 == 0x04 && command.data == kCardManager)
        return card.Sw().ok;
    if (!state->mfPresent)
        return 0x6A82;
    // The command is const, so the P1 change is made on a copy before the general ISO selection
    // does the actual work.
    CommandApdu iso = command;
    // 08 without a path: the MF.
    if (command.p1 == 0x08 && command.data.empty())
        iso.p1 = 0x00;
    const ResponseApdu selected = iso::Select(card, iso);
    if (selected.sw != card.Sw().ok)
        return selected;
    FileSystem& files = card.Files();
    // After a successful selection either an EF is current or, failing that, the DF just entered.
    // The answer is built from this file rather than from the command's data.
    const File* file = files.CurrentEf() != nullptr ? files.CurrentEf() : files.CurrentDf();
    uint8_t descriptor = 0x01;
    size_t size = file->content.size();
    if (file->IsDf())
    {
        descriptor = 0x38;
        // A DF has no content to measure, so its size is the one CREATE FILE recorded. DFs that
        // came with a loaded image have no entry and report 0.
        const auto known = state->dfSizes.find(file);
        size = known != state->dfSizes.end() ? known->second : 0;
    }
    else if (state->keyFiles.count(file->fid) != 0)
        descriptor = 0x11;
    if (state->version == 34)
        return ResponseApdu(Tlv(0x6F, Concat(Concat(Concat(Two(size), Two(file->fid)), {descriptor, 0, 0, 0}),
                                             {0x8A, 0x01, 0x05})));
    // For a 16-byte transparent EF 4B02 in life cycle 05 this gives 81 02 00 10, 82 01 01, 83 02
    // 4B 02 and 8A 01 05, all inside the 6F object.
    Bytes inner = Concat(Concat(Tlv(0x81, Two(size)), Tlv(0x82, {descriptor})), Tlv(0x83, Two(file->fid)));
    if (file->IsDf() && !file->dfName.empty())
        inner = Concat(inner, Tlv(0x84, file->dfName));
    inner = Concat(inner, Tlv(0x8A, {file->lifeCycle}));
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
    // Only public parts are read from here on, so no PIN is checked. A missing key gets the same
    // answer as having no current EF.
    if (key == nullptr || !key->RsaPublicParts(modulus, exponent))
        return kNoCurrentEf;
    // Component 0 is itself a counted value: 32 bits made of two 16-bit sizes. A 1024-bit key with
    // exponent 65537 answers 00 20 04 00 00 11.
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
    // The template is gathered in a local entry and stored only after every check has passed, so a
    // rejected command leaves the template set earlier unchanged. For 80 01 02 81 02 4B 01 the
    // loop sets algorithm 02 and then looks up key file 4B01.
    SecurityTemplate entry;
    const Bytes& d = command.data;
    for (size_t at = 0; at + 2 <= d.size();)
    {
        const size_t length = d[at + 1];
        // The length byte comes from the command, so it is checked against the remaining data
        // before the value bytes are read.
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
            // The template holds the key's reference, not the file identifier. The link is
            // resolved now, and selecting another file later does not change which key is used.
            entry.key = file->second;
        }
        else
            return kWrongData;
        at += 2 + length;
    }
    // A reference of 0 means that no 81 object was given. The second test rejects a key file that
    // exists but has not received its key. An absent algorithm is accepted and leaves hasAlgorithm
    // false.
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
    // Only a signature with the raw algorithm is adjusted; everything else reaches the ISO handler
    // unchanged.
    if (command.p1 == 0x9E && dst.set && dst.hasAlgorithm && dst.algorithm == 0x00)
    {
        const Key* key = card.FindKey(dst.key);
        Bytes modulus, exponent;
        // The byte is removed only when the block is exactly one longer than the modulus and
        // starts with 00. With a 1024-bit key 129 bytes become 128, while a 128-byte block that
        // happens to start with 00 is kept whole.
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
        // The value is moved left until its top bit is set, each byte taking its low bits from the
        // next one. Exponent 01 00 01 needs a shift of 7 and is answered as 00 07 80 00 80. The
        // number of bytes does not change, because only leading zero bits are pushed out.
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
    // The first byte counts everything after itself, including the 00. A 128-byte block therefore
    // arrives as 81 00 and the block, 130 bytes in all.
    if (d.size() < 3 || d[0] != d.size() - 1 || d[1] != 0x00)
        return kWrongData;
    // The PIN guards only the private operation; the components above are readable without it. The
    // check comes after the format checks, so a malformed block is reported as wrong data whether
    // or not the PIN was verified.
    if (!card.Allowed(key->pin))
        return card.Sw().securityStatus;
    Bytes out;
    if (!key->Sign(Mechanism::RsaRaw, "", Bytes(d.begin() + 2, d.end()), out))
        return kWrongData;
    return ResponseApdu(Concat({static_cast<uint8_t>(out.size() + 1), 0x00}, out));
}

ResponseApdu ResetRetryCounter(Card& card, const CommandApdu& command)
{
    // Unblocking is refused while the PIN still has tries left. An unknown reference is not judged
    // here but passed on, so the ISO handler chooses the answer.
    const Pin* pin = card.FindPin(command.p2);
    if (pin != nullptr && pin->tries > 0)
        return kConditions;
    return iso::ResetRetryCounter(card, command);
}

// Keeps the eight random bytes in the shared state for the next EXTERNAL AUTHENTICATE. A second
// call replaces the first challenge, so only the latest one can be answered.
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
    // 4.4: 82 00 01 and the cryptogram; the older versions 82 00 00 with a
    // zero byte in front of it.
    const bool v44 = state->version == 44;
    if (command.p1 != 0x00 || command.p2 != (v44 ? 0x01 : 0x00))
        return kWrongP1P2;
    const size_t skip = v44 ? 0 : 1;
    // A size other than 8 means that no challenge is pending, either because none was asked for or
    // because the last one was used up.
    if (state->challenge.size() != 8 || command.data.size() != 8 + skip ||
        (skip != 0 && command.data[0] != 0))
        return kConditions;
    Bytes expected(8);
    int n = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_des_ede_ecb(), nullptr, state->adminKey.data(), nullptr);
    // With padding off, one 8-byte block enciphers to exactly 8 bytes, which is all that expected
    // has room for.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, expected.data(), &n, state->challenge.data(), 8);
    EVP_CIPHER_CTX_free(ctx);
    // A challenge serves for one comparison, whether it succeeds or not; another attempt needs a
    // new GET CHALLENGE. A wrong cryptogram also ends an earlier administrator login, since the
    // flag is overwritten with the result.
    state->challenge.clear();
    state->adminAuthenticated =
        expected == Bytes(command.data.begin() + static_cast<long>(skip), command.data.end());
    return state->adminAuthenticated ? 0x9000 : 0x6300;
}

// LIST FILES: P2 01 the DFs, 02 the EFs, 00 every file of the current DF,
// as identifiers.
ResponseApdu ListFiles(Card& card, const CommandApdu& command)
{
    if (command.p1 != 0 || command.p2 > 0x02)
        return kWrongP1P2;
    File* df = card.Files().CurrentDf();
    Bytes ids;
    // Only direct children are listed, two bytes each. With P2 01 the comparison keeps the
    // children for which IsDf is true, with 02 those for which it is false. No match at all is
    // reported as 6A82 rather than as an empty success.
    for (const auto& child : df->Children())
        if (command.p2 == 0x00 || child->IsDf() == (command.p2 == 0x01))
            ids = Concat(ids, Two(child->fid));
    if (ids.empty())
        return 0x6A82;
    return ResponseApdu(ids);
}

// ---- The file system and keys -------------------------------------------------------------

// The objects of a header 6F L: tag and value, one-byte lengths.
bool HeaderObjects(const Bytes& data, std::map<uint8_t, Bytes>* objects)
{
    // The outer length has to cover the rest of the data exactly, so neither missing nor trailing
    // bytes are accepted.
    if (data.size() < 2 || data[0] != 0x6F || data[1] != data.size() - 2)
        return false;
    for (size_t at = 2; at < data.size();)
    {
        // The first half of the test makes sure that the length byte exists before the second half
        // reads it. If a tag occurs twice, the later value replaces the earlier one.
        if (at + 2 > data.size() || at + 2 + data[at + 1] > data.size())
            return false;
        (*objects)[data[at]] = Bytes(data.begin() + static_cast<long>(at + 2),
                                     data.begin() + static_cast<long>(at + 2 + data[at + 1]));
        at += 2 + data[at + 1];
    }
    return true;
}

// The PIN a condition byte names: a global PIN of that reference, else the
// local PIN (8x) of the same number.
uint8_t PinOfCondition(Card& card, uint8_t reference)
{
    // Reference 0 stands for no PIN and must not turn into 80. Otherwise 01 stays 01 if such a PIN
    // exists, becomes 81 if only that one exists, and stays 01 if neither does. The answer thus
    // depends on the PINs stored at the time of the call.
    if (reference == 0 || card.FindPin(reference) != nullptr)
        return reference;
    const uint8_t local = static_cast<uint8_t>(reference | 0x80);
    return card.FindPin(local) != nullptr ? local : reference;
}

// The use condition of a key file's header: 4.4's rule 8n 02 <INS...> <PIN>
// for 46 and 2A; the first access byte of the 4.3 family (x0: PIN x).
uint8_t KeyCondition(const StatePtr& state, const Bytes& rules)
{
    // One byte decides for the older cards: 00 is always, F0 is never, and 10 gives PIN 1 from its
    // high half. A header without access bytes leaves the key unusable.
    if (state->version != 44)
        return rules.empty()      ? kNever
               : rules[0] == 0x00 ? kAlways
               : rules[0] == 0xF0 ? kNever
                                  : rules[0] >> 4;
    for (size_t at = 0; at < rules.size();)
    {
        // The low half of an entry's first byte is the number of bytes that follow it. In 84 02 46
        // 2A 01, n is 4 and rules[at + n] is the closing 01, the PIN. In 82 01 2A the type 01
        // entry names 2A, so use is free. An entry of another shape ends the walk with never.
        const size_t n = rules[at] & 0x0F;
        if ((rules[at] & 0xF0) != 0x80 || at + 1 + n > rules.size())
            break;
        if (n >= 3 && rules[at + 1] == 0x02)
            return rules[at + n];
        if (n >= 1 && rules[at + 1] == 0x01)
        {
            bool forUse = false;
            for (size_t i = at + 2; i <= at + n; ++i)
                forUse = forUse || rules[i] == 0x2A;
            if (forUse)
                return kAlways;
        }
        at += 1 + n;
    }
    return kNever;
}

// Forgets the DF sizes and key files of a file and what lies below it.
void ForgetFile(const StatePtr& state, Card& card, const File* file)
{
    // Children go first, so a whole subtree is forgotten before the caller removes it. dfSizes is
    // keyed by the file's address and must lose its entry while the file still exists; otherwise a
    // later file at the same address could inherit the old size.
    for (const auto& child : file->Children())
        ForgetFile(state, card, child.get());
    state->dfSizes.erase(file);
    const auto key = state->keyFiles.find(file->fid);
    if (!file->IsDf() && key != state->keyFiles.end())
    {
        card.RemoveKey(key->second);
        state->keyFiles.erase(key);
        state->keyPins.erase(file->fid);
    }
}

// Creates the file in the current DF and selects it, so that later commands such as UPDATE BINARY,
// ACTIVATE or the key command act on it directly. The header is checked in full before anything is
// changed.
ResponseApdu CreateFile(const StatePtr& state, Card& card, const CommandApdu& command)
{
    if (command.p1 != 0 || command.p2 != 0)
        return kWrongP1P2;
    std::map<uint8_t, Bytes> header;
    // Indexing the map adds an empty value for an absent tag, so a missing size, identifier or
    // descriptor fails these length tests instead of needing a check of its own.
    if (!HeaderObjects(command.data, &header) || header[0x81].size() != 2 || header[0x83].size() != 2 ||
        header[0x82].empty())
        return kWrongData;
    const size_t size = static_cast<size_t>(header[0x81][0] << 8 | header[0x81][1]);
    const uint16_t fid = static_cast<uint16_t>(header[0x83][0] << 8 | header[0x83][1]);
    const Bytes& descriptor = header[0x82];
    const bool v44 = state->version == 44;
    enum
    {
        kEf,
        kDf,
        kSecurity,
        kKey
    } kind;
    // 4.4 also accepts a five-byte descriptor, of which only the first byte chooses the kind. Any
    // other length yields 0, which matches no kind below and ends as wrong data.
    const uint8_t d = v44 && descriptor.size() == 5 ? descriptor[0]
                      : descriptor.size() == 1      ? descriptor[0]
                                                    : 0;
    if (d == 0x01)
        kind = kEf;
    else if (d == 0x38)
        kind = kDf;
    else if ((v44 && d == 0x0A) || (!v44 && d == 0x09))
        kind = kSecurity;
    else if ((v44 && d == 0x11) || (!v44 && d == 0x08))
        kind = kKey;
    else
        return kWrongData;
    FileSystem& files = card.Files();
    File& mf = files.Mf();
    if (fid == 0x3F00)
    {
        if (kind != kDf || state->mfPresent)
            return 0x6981;
        // The root object exists throughout, and this flag only tells whether the card shows it.
        // Creating 3F00 therefore switches it on again and records its size instead of adding a
        // file.
        state->mfPresent = true;
        state->dfSizes[&mf] = size;
        files.Select(&mf);
        return card.Sw().ok;
    }
    if (!state->mfPresent)
        return 0x6A82;
    File* df = files.CurrentDf();
    if (df->Child(fid) != nullptr)
        return 0x6981;
    // Only 4.4 takes the life cycle from the header, for instance 01 for a file that ACTIVATE will
    // later move to 05. On the older cards, or without a one-byte 8A, the file starts at 05.
    const uint8_t created =
        v44 && header.count(0x8A) != 0 && header[0x8A].size() == 1 ? header[0x8A][0] : 0x05;
    File* made = nullptr;
    if (kind == kDf)
    {
        made = &df->AddDf(fid, header.count(0x84) != 0 ? header[0x84] : Bytes());
        state->dfSizes[made] = size;
    }
    else
    {
        // Key files and security files are stored as zero-filled transparent EFs too; a key file
        // differs only by its entries in the two maps below.
        made = &df->AddTransparent(fid, Bytes(size, 0x00));
        if (kind == kKey)
        {
            // The file gets a key reference before any key exists. Numbering starts at 0x10, clear
            // of the reference 0x01 used by the key of a loaded image.
            state->keyFiles[fid] = state->nextKeyReference++;
            // The use condition is settled once, at creation: a PIN created later does not change
            // which reference was chosen here. Without an 86 object the rules are empty and the
            // condition is never.
            state->keyPins[fid] = PinOfCondition(card, KeyCondition(state, header[0x86]));
        }
    }
    made->lifeCycle = created;
    files.Select(made);
    return card.Sw().ok;
}

// LOCK of the 4.3 family: P1 03 an EF, 02 a security file of the current
// DF; the access byte in P2 becomes its update condition (x0: PIN x, 00
// always, else never).
ResponseApdu Lock(const StatePtr& state, Card& card, const CommandApdu& command)
{
    if ((command.p1 != 0x02 && command.p1 != 0x03) || command.data.size() != 2)
        return kWrongP1P2;
    const uint16_t fid = static_cast<uint16_t>(command.data[0] << 8 | command.data[1]);
    File* file = card.Files().CurrentDf()->Child(fid);
    if (file == nullptr || file->IsDf())
        return 0x6A82;
    // The raw bytes are kept beside the condition derived from them, and a second LOCK of the same
    // identifier overwrites both.
    state->locks[fid] = {command.p1, command.p2};
    const uint8_t number = command.p2 >> 4;
    // P2 10 asks for PIN 1, or 81 if only the local PIN exists, and 20 likewise for PIN 2. Values
    // such as 30 or 11 match neither form and close the file for updates.
    file->updateAccess = command.p2 == 0x00 ? kAlways
                         : (command.p2 & 0x0F) == 0 && number >= 1 && number <= 2
                             ? PinOfCondition(card, number)
                             : kNever;
    file->lifeCycle = 0x05;
    return card.Sw().ok;
}

// ACTIVATE of 4.4: the selected file leaves its creation state.
ResponseApdu Activate(Card& card, const CommandApdu& command)
{
    if (command.p1 != 0 || command.p2 != 0 || !command.data.empty())
        return kWrongP1P2;
    FileSystem& files = card.Files();
    File* file = files.CurrentEf() != nullptr ? files.CurrentEf() : files.CurrentDf();
    file->lifeCycle = 0x05;
    return card.Sw().ok;
}

// PUT DATA 01 01 a PIN object, 01 02 the administrator key, 01 00 other
// data (kept).
ResponseApdu PutData(const StatePtr& state, Card& card, const CommandApdu& command)
{
    if (command.p1 != 0x01 || command.p2 > 0x02)
        return kWrongP1P2;
    const Bytes& d = command.data;
    if (command.p2 == 0x01)
    {
        // The object is laid out as reference at 0, PIN at 1 to 8, PUK at 9 to 16, then the
        // optional tries of the PIN at 17 and of the PUK at 18. The first 17 bytes are required.
        if (d.size() < 17 || d[0] == 0)
            return kWrongData;
        Pin puk;
        // The PUK becomes a PIN object of its own, its reference differing from the PIN's in bit
        // 40: PIN 81 gets PUK C1. The PIN names it in unblockReference, which links the two.
        puk.reference = static_cast<uint8_t>(d[0] ^ 0x40);
        puk.value.assign(d.begin() + 9, d.begin() + 17);
        puk.padLength = 8;
        puk.padByte = 0x00;
        puk.minLength = 1;
        // An absent or zero count falls back to 3, so a PIN or PUK never starts out blocked.
        puk.maxTries = puk.tries = d.size() > 18 && d[18] != 0 ? d[18] : 3;
        Pin pin;
        pin.reference = d[0];
        pin.value.assign(d.begin() + 1, d.begin() + 9);
        pin.padLength = 8;
        pin.padByte = 0x00;
        pin.minLength = 1;
        pin.maxTries = pin.tries = d.size() > 17 && d[17] != 0 ? d[17] : 3;
        pin.unblockReference = puk.reference;
        card.StorePin(puk);
        card.StorePin(pin);
        return card.Sw().ok;
    }
    if (command.p2 == 0x02)
    {
        if (d.size() < 17)
            return kWrongData;
        // Exactly sixteen bytes are kept, the key length of the two-key cipher in
        // ExternalAuthenticate. The byte in front is skipped and anything behind is ignored.
        state->adminKey.assign(d.begin() + 1, d.begin() + 17);
        return card.Sw().ok;
    }
    state->dataObjects.push_back(d);
    return card.Sw().ok;
}

// A big-endian number of bytes behind a two-byte bit count at d[*at].
bool CountedNumber(const Bytes& d, size_t* at, Bytes* value)
{
    if (*at + 2 > d.size())
        return false;
    // The bit count is rounded up to whole bytes: 00 11 is 17 bits and takes three bytes. *at
    // moves on only when the number is complete, so it stays at the start of a number that was
    // refused.
    const size_t bytes = (static_cast<size_t>(d[*at] << 8 | d[*at + 1]) + 7) / 8;
    if (*at + 2 + bytes > d.size())
        return false;
    value->assign(d.begin() + static_cast<long>(*at + 2), d.begin() + static_cast<long>(*at + 2 + bytes));
    *at += 2 + bytes;
    return true;
}

// 46 of 4.4 into the selected key file: 9A an imported key, 92 one made.
ResponseApdu KeyCommand(const StatePtr& state, Card& card, const CommandApdu& command)
{
    const File* ef = card.Files().CurrentEf();
    const auto file = ef != nullptr ? state->keyFiles.find(ef->fid) : state->keyFiles.end();
    if (file == state->keyFiles.end())
        return kNoCurrentEf;
    const Bytes& d = command.data;
    // Six bytes cover the two leading bytes, the key size and the bit count of the exponent, which
    // lets the fixed positions be read without further checks.
    if (command.p1 != 0 || command.p2 != 0 || d.size() < 6 || d[1] != 0x00)
        return kWrongData;
    const size_t bits = static_cast<size_t>(d[2] << 8 | d[3]);
    size_t at = 4;
    Bytes exponent;
    if (!CountedNumber(d, &at, &exponent))
        return kWrongData;
    const uint8_t pin = state->keyPins[ef->fid];
    const unsigned usage = kUsageSign | kUsageDecipher;
    if (d[0] == 0x92)
    {
        // For 92 the data must end with the exponent. 92 00 04 00 00 11 01 00 01 is complete at
        // nine bytes and asks for a 1024-bit key.
        if (at != d.size() || exponent != Bytes{0x01, 0x00, 0x01} ||
            (bits != 512 && bits != 768 && bits != 1024 && bits != 2048))
            return kWrongData;
        auto key = Key::GenerateRsa(file->second, static_cast<int>(bits), usage, pin);
        if (key == nullptr)
            return 0x6F00;
        card.StoreKey(std::move(key));
        return card.Sw().ok;
    }
    Bytes first, second;
    if (d[0] != 0x9A || !CountedNumber(d, &at, &first) || !CountedNumber(d, &at, &second) || at != d.size())
        return kWrongData;
    EVP_PKEY* pair = RsaFromPrimes(first, second, exponent);
    if (pair == nullptr)
        return kWrongData;
    auto key = std::make_unique<Key>(file->second, pair, usage, pin);
    Bytes modulus, e;
    // The size stated in the command is checked against the modulus that the primes really give,
    // and a mismatch stores nothing.
    if (!key->RsaPublicParts(modulus, e) || BitLength(modulus) != bits)
        return kWrongData;
    card.StoreKey(std::move(key));
    return card.Sw().ok;
}

// A component 80 L shift value of a 4.3-family key image at d[*at], the
// value shifted back.
bool ImageComponent(const Bytes& d, size_t* at, Bytes* value)
{
    // L counts the shift byte as well as the value, so it is at least 2 and the value has L - 1
    // bytes. The length byte is read only after the first test has shown that it is there.
    if (*at + 3 > d.size() || d[*at] != 0x80 || d[*at + 1] < 2 || *at + 2 + d[*at + 1] > d.size())
        return false;
    const size_t n = d[*at + 1] - 1;
    const uint8_t shift = d[*at + 2] & 7;
    const uint8_t* e = d.data() + *at + 3;
    value->assign(n, 0);
    // Each byte is moved right and takes the bits that fall out of the byte before it. With shift
    // 7, 80 00 80 becomes 01 00 01. The first byte has no predecessor; without the i != 0 test the
    // shift byte itself would leak into it.
    for (size_t i = 0; i < n; ++i)
        (*value)[i] =
            static_cast<uint8_t>(e[i] >> shift | (shift != 0 && i != 0 ? e[i - 1] << (8 - shift) : 0));
    // Zero bytes at the front are dropped, but one byte is kept so that the value is never empty.
    while (value->size() > 1 && (*value)[0] == 0)
        value->erase(value->begin());
    *at += 2 + d[*at + 1];
    return true;
}

// The 4.3 family's key image, once its length is written: the key of the
// key file.
void TakeKeyImage(const StatePtr& state, Card& card, const File& ef)
{
    // This runs after each successful write, so an incomplete image is normal and simply returns.
    // The length must be nonzero and fit the file, which allows a body to be written in several
    // pieces with its length last. The minimum of 8 bytes covers the marker bytes read below.
    const auto file = state->keyFiles.find(ef.fid);
    const Bytes& d = ef.content;
    if (file == state->keyFiles.end() || d.size() < 8)
        return;
    const size_t length = static_cast<size_t>(d[0] << 8 | d[1]);
    const bool v34 = d[2] == 0x02 && d[3] == 0x81 && d[4] == 0x05;
    const bool v4 = d[2] == 0x05 && d[3] == 0x91 && d[7] == 0x06;
    if (length == 0 || length + 2 > d.size() || (!v34 && !v4))
        return;
    // Parsing works on a copy cut to the stated length, so a component cannot reach into unused
    // bytes at the end of the file.
    const Bytes image(d.begin(), d.begin() + static_cast<long>(length + 2));
    size_t at = v34 ? 5 : 8;
    Bytes q, p, qinv, dq, dp, exponent;
    // All five parts must be read because each one starts where the last ended, though the key is
    // built from p and q alone. For a 3.4 image the exponent is still empty when it is passed on.
    for (Bytes* part : {&q, &p, &qinv, &dq, &dp})
        if (!ImageComponent(image, &at, part))
            return;
    if (v4 && !ImageComponent(image, &at, &exponent))
        return;
    EVP_PKEY* pair = RsaFromPrimes(p, q, exponent);
    if (pair == nullptr)
        return;
    card.StoreKey(
        std::make_unique<Key>(file->second, pair, kUsageSign | kUsageDecipher, state->keyPins[ef.fid]));
}

// The write itself follows the ISO rules, and its answer is returned whatever becomes of the key
// image. A key that cannot be read yet is therefore not an error for the sender.
ResponseApdu UpdateBinary(const StatePtr& state, Card& card, const CommandApdu& command)
{
    const ResponseApdu written = iso::UpdateBinary(card, command);
    const File* ef = card.Files().CurrentEf();
    if (written.sw == card.Sw().ok && ef != nullptr && state->version != 44)
        TakeKeyImage(state, card, *ef);
    return written;
}

// DELETE FILE: an identifier of the current DF, or without data the
// selected file (the MF: everything on the card).
ResponseApdu DeleteFile(const StatePtr& state, Card& card, const CommandApdu& command)
{
    if (command.p1 != 0 || command.p2 != 0)
        return kWrongP1P2;
    FileSystem& files = card.Files();
    File& mf = files.Mf();
    File* target = nullptr;
    if (command.data.empty())
        target = files.CurrentEf() != nullptr ? files.CurrentEf() : files.CurrentDf();
    else if (command.data.size() == 2)
        target = files.CurrentDf()->Child(static_cast<uint16_t>(command.data[0] << 8 | command.data[1]));
    else
        return kWrongData;
    if (target == nullptr)
        return 0x6A82;
    if (target == &mf)
    {
        // Files are forgotten while the tree is still intact, and only then removed. The root
        // object itself stays, with mfPresent off, until CREATE FILE brings 3F00 back.
        ForgetFile(state, card, &mf);
        while (!mf.Children().empty())
            mf.RemoveChild(mf.Children().front()->fid);
        card.ClearObjects();
        state->keyFiles.clear();
        state->keyPins.clear();
        state->mfPresent = false;
        files.Select(&mf);
        return card.Sw().ok;
    }
    // The order matters: the records and key go while the file exists, and the selection moves to
    // the parent before the file is removed, so that the current file does not point to a
    // destroyed one.
    File* parent = target->Parent();
    ForgetFile(state, card, target);
    files.Select(parent);
    parent->RemoveChild(target->fid);
    return card.Sw().ok;
}

// ERASE: the selected EF zeroed, its key gone.
ResponseApdu Erase(const StatePtr& state, Card& card, const CommandApdu& command)
{
    File* ef = card.Files().CurrentEf();
    if (ef == nullptr)
        return kNoCurrentEf;
    if ((command.p1 != 0x00 && command.p1 != 0x80) || command.p2 != 0)
        return kWrongP1P2;
    std::fill(ef->content.begin(), ef->content.end(), 0x00);
    const auto key = state->keyFiles.find(ef->fid);
    // Only the key is removed. The entry in keyFiles stays, so the file is still a key file and
    // can take a new key under the same reference.
    if (key != state->keyFiles.end())
        card.RemoveKey(key->second);
    return card.Sw().ok;
}

} // namespace setcos_detail

Personality SetcosCard(std::shared_ptr<setcos::State>* stateOut, int version)
{
    using namespace setcos_detail;
    // The handlers below capture this shared pointer, so the state lives as long as any of them
    // does. A test that asks for it through stateOut sees and changes the very same object.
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
        {0xD6, [state](Card& c, const CommandApdu& a) { return UpdateBinary(state, c, a); }},
        {0xE0, [state](Card& c, const CommandApdu& a) { return CreateFile(state, c, a); }},
        {0xE4, [state](Card& c, const CommandApdu& a) { return DeleteFile(state, c, a); }},
        {0x0E, [state](Card& c, const CommandApdu& a) { return Erase(state, c, a); }},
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
    if (version == 44)
    {
        p.handlers[0x44] = Activate;
        p.handlers[0xDA] = [state](Card& c, const CommandApdu& a) { return PutData(state, c, a); };
        p.handlers[0x46] = [state](Card& c, const CommandApdu& a) { return KeyCommand(state, c, a); };
    }
    else
    {
        p.handlers[0x76] = [state](Card& c, const CommandApdu& a) { return Lock(state, c, a); };
        p.atr = FromHex(version == 34 ? setcos::kAtr34 : setcos::kAtr43);
        p.cla = version == 34 ? 0xA0 : 0x80;
        p.isoClassToo = true;
        // The older cards lose the 4.4 commands for templates, signing and GET DATA, and 8C takes
        // over key components and raw RSA. This has to follow the common table, which has already
        // added the three.
        p.handlers.erase(0x22);
        p.handlers.erase(0x2A);
        p.handlers.erase(0xCA);
        p.handlers[0x8C] = [state](Card& c, const CommandApdu& a) { return Proprietary(state, c, a); };
    }
    return p;
}

std::unique_ptr<Card> MakeSetcosCard(const std::string& image, std::string* error,
                                     std::shared_ptr<setcos::State>* stateOut, int version,
                                     const std::function<void(Personality&)>& adjust)
{
    std::shared_ptr<setcos::State> state;
    Personality personality = SetcosCard(&state, version);
    // The change must come before the next step, where the personality is moved into the card.
    if (adjust)
        adjust(personality);
    auto card = std::make_unique<Card>(std::move(personality));
    const char* standard = version == 44 ? "setcos/image-44.txt" : "setcos/image-43.txt";
    if (!LoadCardImage(*card, TestDataPath(image.empty() ? standard : image), error))
        return nullptr;
    // The key of a personalised image lies in 5015 4B01; a blank card has
    // none.
    File* application = card->Files().Mf().Child(setcos::kApplication);
    // Loading is given only the card, so the link between the image's key file and its key is
    // recorded here. Without it SelectedKey would find nothing and the file would be reported as a
    // plain EF.
    if (application != nullptr && application->Child(setcos::kKeyFile) != nullptr)
    {
        state->keyFiles[setcos::kKeyFile] = setcos::kKeyReference;
        state->keyPins[setcos::kKeyFile] = version == 44 ? setcos::kUserPin : setcos::kKeyReference;
    }
    if (stateOut != nullptr)
        *stateOut = state;
    return card;
}

} // namespace cardsim
