// The FINEID and MyEID personalities (see FineidCard.h), on the SetCOS 4.4
// personality.
#include "cardsim/fineid/FineidCard.h"

#include "cardsim/CardImage.h"
#include "cardsim/IsoCommands.h"

#include <utility>

namespace cardsim
{
namespace fineid_detail
{

using StatePtr = std::shared_ptr<fineid::State>;

constexpr uint16_t kWrongData = 0x6A80;
constexpr uint16_t kWrongP1P2 = 0x6A86;
constexpr uint16_t kNoReference = 0x6A88;
constexpr uint16_t kNoCurrentEf = 0x6986;

// Big-endian, so 04 00 gives 1024. The size of b is not checked here; callers must have made sure
// of two bytes first.
uint16_t Two(const Bytes& b)
{
    return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

// The objects of an FCP 62 L with one-byte lengths.
bool FcpObjects(const Bytes& data, std::map<uint8_t, Bytes>* objects)
{
    // The length byte must cover exactly the rest of the data. 62 03 82 01 01 passes, as 5 bytes
    // in all leave 3, and yields the one object 82 with the value 01. A tag that occurs twice
    // keeps its last value.
    if (data.size() < 2 || data[0] != 0x62 || data[1] != data.size() - 2)
        return false;
    for (size_t at = 2; at < data.size();)
    {
        // Both tests are needed before data[at + 1] is used: the first refuses a tag without a
        // length byte, the second a value that runs past the end.
        if (at + 2 > data.size() || at + 2 + data[at + 1] > data.size())
            return false;
        (*objects)[data[at]] = Bytes(data.begin() + static_cast<long>(at + 2),
                                     data.begin() + static_cast<long>(at + 2 + data[at + 1]));
        at += 2 + data[at + 1];
    }
    return true;
}

// The PIN of an access nibble: 1-3, 0 always, F never.
uint8_t PinOfNibble(uint8_t nibble)
{
    // Access byte 10 has the nibble 1 and so names PIN 1, 00 gives kAlways and F0 gives kNever.
    // The nibbles 4 to E pass through unchanged as a PIN reference.
    return nibble == 0 ? kAlways : nibble == 0x0F ? kNever : nibble;
}

// CREATE FILE checks the whole header, then adds the file to the current DF. A key file gets a
// fresh key reference, its PIN and its size in bits here, but no key: PutData or Generate stores
// that later and relies on these entries.
ResponseApdu CreateFile(const StatePtr& state, Card& card, const CommandApdu& command)
{
    setcos::State& base = *state->setcos;
    std::map<uint8_t, Bytes> fcp;
    if (command.p1 != 0 || command.p2 != 0)
        return kWrongP1P2;
    // The [] of the map adds a missing tag with an empty value, so the size tests refuse absent
    // objects as well. Only 82 and 83 can be added this way, which leaves the count of 80 below
    // meaningful.
    if (!FcpObjects(command.data, &fcp) || fcp[0x82].size() != 1 || fcp[0x83].size() != 2)
        return kWrongData;
    // Tag 80 wins when both sizes are given. The reference stays good while later lookups add tags
    // to fcp, because a std::map does not move its elements.
    const Bytes& sizeBytes = fcp.count(0x80) != 0 ? fcp[0x80] : fcp[0x81];
    if (sizeBytes.size() != 2)
        return kWrongData;
    const size_t size = Two(sizeBytes);
    const uint16_t fid = Two(fcp[0x83]);
    const uint8_t descriptor = fcp[0x82][0];
    // For MyEID, InitializeApplet is what sets mfPresent, so on a card without an MF it has to
    // come before the first CREATE FILE.
    if (!base.mfPresent)
        return 0x6A82;
    FileSystem& files = card.Files();
    File* df = files.CurrentDf();
    // An identifier has to be unique only within its DF, but 3F00 is refused everywhere because it
    // is the MF's own.
    if (df->Child(fid) != nullptr || fid == 0x3F00)
        return 0x6A89;
    File* made = nullptr;
    if (descriptor == 0x38)
    {
        made = &df->AddDf(fid, fcp.count(0x84) != 0 ? fcp[0x84] : Bytes());
        base.dfSizes[made] = size;
    }
    else if (descriptor == 0x01)
        made = &df->AddTransparent(fid, Bytes(size, 0x00));
    else if (descriptor == 0x11)
    {
        // The file itself stays empty: the size in the header counts the bits of the key, not
        // bytes of content, so 08 00 means a 2048-bit key and goes to keyBits for Generate.
        made = &df->AddTransparent(fid, Bytes());
        base.keyFiles[fid] = base.nextKeyReference++;
        const Bytes& access = fcp[0x86];
        // Without an access object the key is closed to use (kNever) rather than open.
        base.keyPins[fid] = access.empty() ? kNever : PinOfNibble(access[0] >> 4);
        state->keyBits[fid] = size;
        // Components are kept by file identifier, so parts left over from an earlier key file with
        // the same identifier would otherwise mix into the new key.
        state->components.erase(fid);
    }
    else
        return kWrongData;
    made->lifeCycle = 0x07;
    // The new file becomes the selected one, which lets PUT DATA or GENERATE follow a key file's
    // creation without a SELECT in between.
    files.Select(made);
    return card.Sw().ok;
}

// The selected key file's identifier, or 0.
uint16_t SelectedKeyFile(const StatePtr& state, Card& card)
{
    const File* ef = card.Files().CurrentEf();
    return ef != nullptr && state->setcos->keyFiles.count(ef->fid) != 0 ? ef->fid : 0;
}

// A component without the leading 00 byte of the tags that carry one.
Bytes Component(uint8_t tag, const Bytes& data)
{
    // Tags 81 and 89 are kept as sent. In 89, the second half of a long modulus, a leading 00 is a
    // digit of the number and not a sign byte. For the other tags a single 00 goes: 00 C1 22
    // becomes C1 22.
    const bool leading = tag != 0x81 && tag != 0x89;
    if (leading && !data.empty() && data[0] == 0x00)
        return Bytes(data.begin() + 1, data.end());
    return data;
}

// INITIALIZE APPLET brings the card back to an empty MF holding only the application DF. The file
// tree, the SetCOS records and the FINEID records describe the same files, so they have to be
// emptied together.
ResponseApdu InitializeApplet(const StatePtr& state, Card& card, const CommandApdu& command)
{
    if (command.data.size() != 8)
        return kWrongData;
    setcos::State& base = *state->setcos;
    File& mf = card.Files().Mf();
    // The identifiers are collected first so that no child is removed while the loop is still
    // walking the list of children.
    std::vector<uint16_t> children;
    for (const auto& child : mf.Children())
        children.push_back(child->fid);
    for (uint16_t fid : children)
        mf.RemoveChild(fid);
    // The keys live in the card and not in their files, so they are removed by reference. This
    // must happen before keyFiles is cleared, as that map is the only source of the references
    // here.
    for (const auto& file : base.keyFiles)
        card.RemoveKey(file.second);
    base.keyFiles.clear();
    base.keyPins.clear();
    // The sizes are kept by File pointer, and the DFs behind those pointers have just been
    // removed.
    base.dfSizes.clear();
    base.mfPresent = true;
    base.dfSizes[&mf] = static_cast<size_t>(command.data[0] << 8 | command.data[1]);
    state->keyBits.clear();
    state->components.clear();
    state->appletActive = false;
    // The applet makes its PKCS#15 application itself.
    File& application = mf.AddDf(setcos::kApplication, FromHex("A000000063504B43532D3135"));
    base.dfSizes[&application] = base.dfSizes[&mf];
    card.Files().Select(&mf);
    return card.Sw().ok;
}

// P2 selects the job: E0 initialises the applet (MyEID only), 01 to 0E store a PIN with its PUK,
// 80 to 89 store a key component. Any other P2 is answered with 6A86, including E0 on a FINEID
// card.
ResponseApdu PutData(const StatePtr& state, Card& card, const CommandApdu& command)
{
    if (command.p1 != 0x01)
        return kWrongP1P2;
    const Bytes& d = command.data;
    if (command.p2 == 0xE0 && state->version == 0)
        return InitializeApplet(state, card, command);
    if (command.p2 >= 0x01 && command.p2 <= 0x0E)
    {
        // The two 8-byte values are enough for FINEID, while MyEID insists on the full 19 bytes.
        // The bytes after the first 16 are not read.
        if (d.size() < 16 || (state->version == 0 && d.size() != 19))
            return kWrongData;
        const auto trimmed = [&d](size_t from)
        {
            Bytes v(d.begin() + static_cast<long>(from), d.begin() + static_cast<long>(from + 8));
            // Padding is cut from the end only: 31 32 33 34 FF FF FF FF becomes the four bytes of
            // "1234". Verify cuts the PIN it receives in the same way, and the two must stay alike
            // or a stored PIN would no longer match.
            while (!v.empty() && (v.back() == 0xFF || v.back() == 0x00))
                v.pop_back();
            return v;
        };
        Pin puk;
        // The PUK's reference is the PIN's with the high bit set, so PIN 1 is unblocked by 81.
        // This keeps PUKs apart from the PIN references 01 to 0E.
        puk.reference = static_cast<uint8_t>(command.p2 | 0x80);
        puk.value = trimmed(8);
        puk.minLength = 1;
        Pin pin;
        pin.reference = command.p2;
        pin.value = trimmed(0);
        pin.minLength = 1;
        pin.unblockReference = puk.reference;
        card.StorePin(puk);
        card.StorePin(pin);
        return card.Sw().ok;
    }
    if (command.p2 < 0x80 || command.p2 > 0x89)
        return kWrongP1P2;
    const uint16_t fid = SelectedKeyFile(state, card);
    if (fid == 0)
        return kNoCurrentEf;
    auto& parts = state->components[fid];
    parts[command.p2] = Component(command.p2, d);
    // The parts may come in any order; the one that completes p (83), q (84) and the exponent (81)
    // triggers the key. The modulus and the other CRT parts are stored but not used to build it.
    if (parts.count(0x83) != 0 && parts.count(0x84) != 0 && parts.count(0x81) != 0)
    {
        EVP_PKEY* pair = RsaFromPrimes(parts[0x83], parts[0x84], parts[0x81]);
        // The parts are kept on failure, so sending one of them again replaces it and tries the
        // set anew.
        if (pair == nullptr)
            return kWrongData;
        const uint8_t reference = state->setcos->keyFiles[fid];
        card.StoreKey(
            std::make_unique<Key>(reference, pair, kUsageSign | kUsageDecipher, state->setcos->keyPins[fid]));
        // Dropping the parts makes the next key for this file start from nothing, instead of
        // pairing a new prime with an old one.
        state->components.erase(fid);
    }
    return card.Sw().ok;
}

// GENERATE makes an RSA key for the selected key file under the reference and PIN fixed when the
// file was registered. The answer is the modulus alone, since the exponent is the one the caller
// sent.
ResponseApdu Generate(const StatePtr& state, Card& card, const CommandApdu& command)
{
    const uint16_t fid = SelectedKeyFile(state, card);
    if (fid == 0)
        return kNoCurrentEf;
    const Bytes& d = command.data;
    // The only exponent that gets through is 65537, as 30 05 02 03 01 00 01: 7 bytes in all, so
    // the lengths must be 7 - 2 = 5 and 7 - 4 = 3.
    if (command.p1 != 0 || command.p2 != 0 || d.size() < 4 || d[0] != 0x30 || d[1] != d.size() - 2 ||
        d[2] != 0x02 || d[3] != d.size() - 4)
        return kWrongData;
    if (Bytes(d.begin() + 4, d.end()) != Bytes{0x01, 0x00, 0x01})
        return kWrongData;
    // A key file without a recorded size, such as one registered by MakeFineidCard, reads as 0
    // bits and is refused here.
    const size_t bits = state->keyBits[fid];
    if (bits != 1024 && bits != 1536 && bits != 2048)
        return kWrongData;
    const uint8_t reference = state->setcos->keyFiles[fid];
    auto key = Key::GenerateRsa(reference, static_cast<int>(bits), kUsageSign | kUsageDecipher,
                                state->setcos->keyPins[fid]);
    if (key == nullptr)
        return 0x6F00;
    Bytes modulus, exponent;
    key->RsaPublicParts(modulus, exponent);
    card.StoreKey(std::move(key));
    return ResponseApdu(modulus);
}

// MSE SET collects the objects in a local entry and stores it only when all of them are valid, so
// a refused command leaves the earlier template in force. The stored entry replaces the old one
// whole; no algorithm or key carries over from it.
ResponseApdu Environment(const StatePtr& state, Card& card, const CommandApdu& command)
{
    if (command.p1 != 0x41 || (command.p2 != 0xB6 && command.p2 != 0xB8))
        return kWrongP1P2;
    SecurityTemplate entry;
    const Bytes& d = command.data;
    for (size_t at = 0; at + 2 <= d.size();)
    {
        const size_t length = d[at + 1];
        if (at + 2 + length > d.size())
            return kWrongData;
        if (d[at] == 0x80 && length == 1)
        {
            entry.hasAlgorithm = true;
            entry.algorithm = d[at + 2];
        }
        else if (d[at] == 0x81 && length == 2)
        {
            // The file identifier is turned into the key reference at once. For 81 02 4B 01 the
            // entry gets the reference registered for key file 4B01.
            const auto file = state->setcos->keyFiles.find(static_cast<uint16_t>(d[at + 2] << 8 | d[at + 3]));
            if (file == state->setcos->keyFiles.end())
                return kNoReference;
            entry.key = file->second;
        }
        else if (d[at] == 0x84 && length == 1)
        {
            // A key reference; MyEID names the key by its file and sends 00.
            if (d[at + 2] != 0)
                entry.key = d[at + 2];
        }
        else
            return kWrongData;
        at += 2 + length;
    }
    // The key itself must exist by now: a key file that was created but not yet filled is answered
    // with 6A88.
    if (entry.key == 0 || card.FindKey(entry.key) == nullptr)
        return kNoReference;
    entry.set = true;
    card.Template(command.p2) = entry;
    // Decipher takes its key from the template set last, be it B6 or B8, so this has to change
    // together with the template.
    state->lastEnvironment = command.p2;
    return card.Sw().ok;
}

// The digest named by the high nibble of a version 3 algorithm byte.
std::string DigestOf(uint8_t algorithm)
{
    switch (algorithm >> 4)
    {
    case 1:
        return "SHA1";
    case 3:
        return "SHA224";
    case 4:
        return "SHA256";
    case 5:
        return "SHA384";
    case 6:
        return "SHA512";
    default:
        return "";
    }
}

ResponseApdu SignHash(const StatePtr& state, Card& card)
{
    const SecurityTemplate& dst = card.Template(0xB6);
    const Key* key = dst.set ? card.FindKey(dst.key) : nullptr;
    if (key == nullptr || !dst.hasAlgorithm)
        return 0x6985;
    // Checked before the hash is taken, so after a refusal the host can verify the PIN and repeat
    // the signature without sending the hash again.
    if (!card.Allowed(key->pin))
        return card.Sw().securityStatus;
    const uint8_t algorithm = dst.algorithm;
    // A hash serves one attempt, even one that fails. The explicit clear is needed because a
    // moved-from vector has no guaranteed content.
    const Bytes hash = std::move(state->hash);
    state->hash.clear();
    Bytes out;
    bool ok = false;
    const uint8_t scheme = algorithm & 0x0F;
    // Low nibble 1 with hash 1: MD5 (its DigestInfo put in front).
    const std::string digest = algorithm == 0x11 ? "MD5" : DigestOf(algorithm);
    if (scheme == 0x02 || algorithm == 0x11)
        ok = key->Sign(Mechanism::RsaPkcs1, algorithm == 0x02 ? "" : digest, hash, out);
    else if (scheme == 0x05)
        ok = key->Sign(Mechanism::RsaPss, digest, hash, out);
    else if (scheme == 0x04)
        ok = key->Sign(Mechanism::Ecdsa, "", hash, out);
    return ok ? ResponseApdu(out) : ResponseApdu(kWrongData);
}

// PSO DECIPHER works with the template of the last MSE SET. Version 3 wants prefix 81 and removes
// the padding named by the algorithm; the other versions return the raw RSA result and can take
// the block in two commands.
ResponseApdu Decipher(const StatePtr& state, Card& card, const CommandApdu& command)
{
    const SecurityTemplate& env = card.Template(state->lastEnvironment);
    const Key* key = env.set ? card.FindKey(env.key) : nullptr;
    if (key == nullptr || command.data.empty())
        return 0x6985;
    if (!card.Allowed(key->pin))
        return card.Sw().securityStatus;
    const uint8_t prefix = command.data[0];
    const Bytes rest(command.data.begin() + 1, command.data.end());
    Bytes in;
    Mechanism mechanism = Mechanism::RsaRaw;
    std::string digest;
    if (state->version == 3)
    {
        if (prefix != 0x81)
            return kWrongData;
        in = rest;
        const uint8_t algorithm = env.algorithm;
        // 4D means OAEP with SHA256. Whatever does not end in D, 1A included, is treated as PKCS#1
        // v1.5.
        if ((algorithm & 0x0F) == 0x0D)
        {
            mechanism = Mechanism::RsaOaep;
            digest = DigestOf(algorithm);
        }
        else
            mechanism = Mechanism::RsaPkcs1;
    }
    else if (prefix == 0x00)
        in = rest;
    else if (prefix == 0x81)
    {
        // A 256-byte block does not fit a short command, which carries at most 255 data bytes. The
        // host may send 81 with 200 bytes, answered by 9000 alone, then 82 with the other 56. A
        // repeated 81 replaces the stored part.
        state->firstPart = rest;
        return card.Sw().ok;
    }
    else if (prefix == 0x82)
    {
        in = Concat(state->firstPart, rest);
        state->firstPart.clear();
    }
    else
        return kWrongData;
    Bytes out;
    if (!key->Decipher(mechanism, digest, in, out))
        return kWrongData;
    return ResponseApdu(out);
}

// Handles the operations that differ from SetCOS and hands the rest to the handler it wraps. That
// includes 9E 9A on MyEID and version 2, where the hash is not kept in this state.
ResponseApdu SecurityOperation(const StatePtr& state, Card& card, const CommandApdu& command,
                               const Handler& setcos)
{
    if (command.p1 == 0x90 && command.p2 == 0xA0 && state->version == 3)
    {
        const Bytes& d = command.data;
        if (d.size() < 2 || d[0] != 0x90 || d[1] != d.size() - 2)
            return kWrongData;
        state->hash.assign(d.begin() + 2, d.end());
        return card.Sw().ok;
    }
    if (command.p1 == 0x9E && command.p2 == 0x9A && state->version == 3)
        return SignHash(state, card);
    if (command.p1 == 0x80 && command.p2 == 0x86)
        return Decipher(state, card, command);
    return setcos(card, command);
}

ResponseApdu GetData(const StatePtr& state, Card& card, const CommandApdu& command, const Handler& setcos)
{
    if (state->version == 0 && command.p1 == 0x01 && command.p2 == 0xA0)
        return ResponseApdu(state->info);
    return setcos(card, command);
}

// SELECT by the applet's AID: the applet answers it even before it is
// initialised (the MF is then what is selected); by the application's name
// once it is there.  P2 0C: no FCI.
ResponseApdu Select(const StatePtr& state, Card& card, const CommandApdu& command, const Handler& setcos)
{
    static const Bytes kApplet = FromHex("A000000063504B43532D3135");
    if (state->version == 0 && command.p1 == 0x04 && command.data == kApplet)
    {
        // The wrapped handler goes first, so once the application DF exists it is selected by its
        // name. Only when that fails is the MF selected and 9000 answered without data.
        const ResponseApdu named = setcos(card, command);
        if (named.sw == card.Sw().ok)
            return named;
        card.Files().Select(&card.Files().Mf());
        return card.Sw().ok;
    }
    ResponseApdu answer = setcos(card, command);
    // P2 0C asks for no answer data (ISO 7816-4).
    if (command.p2 == 0x0C && answer.sw == card.Sw().ok)
        answer.data.clear();
    return answer;
}

// VERIFY: the card pads the PIN it is given as the PIN object holds it, so
// a block padded with FF or 00 and the bare PIN are the same.
ResponseApdu Verify(Card& card, const CommandApdu& command)
{
    CommandApdu bare = command;
    while (!bare.data.empty() && (bare.data.back() == 0xFF || bare.data.back() == 0x00))
        bare.data.pop_back();
    // A block of nothing but padding would reach iso::Verify as a VERIFY without data, which in
    // ISO 7816-4 asks for the verification status. A command that was empty from the start is
    // still passed on.
    if (!command.data.empty() && bare.data.empty())
        return kWrongData;
    return iso::Verify(card, bare);
}

// For MyEID, P1 04 marks the applet active; the AID must be present but is not compared.
// InitializeApplet takes the mark back. Everything else goes to the SetCOS handler.
ResponseApdu Activate(const StatePtr& state, Card& card, const CommandApdu& command, const Handler& setcos)
{
    if (command.p1 == 0x04 && state->version == 0)
    {
        if (command.data.empty())
            return kWrongData;
        state->appletActive = true;
        return card.Sw().ok;
    }
    return setcos(card, command);
}

} // namespace fineid_detail

Personality FineidCard(const std::string& kind, std::shared_ptr<fineid::State>* stateOut)
{
    using namespace fineid_detail;
    auto state = std::make_shared<fineid::State>();
    // Any name other than "myeid" and "fineid3" gives version 2.
    state->version = kind == "myeid" ? 0 : kind == "fineid3" ? 3 : 2;
    Personality p = SetcosCard(&state->setcos, 44);
    if (stateOut != nullptr)
        *stateOut = state;
    p.name = kind;
    p.atr = FromHex(state->version == 0   ? fineid::kAtrMyEid
                    : state->version == 3 ? fineid::kAtrV3
                                          : fineid::kAtrV2);
    p.protocol = state->version == 0 ? 1 : 0;
    // These copies must be taken before the table entries are replaced below, because the new
    // handlers call them for what they do not answer themselves.
    const Handler pso = p.handlers[0x2A];
    const Handler getData = p.handlers[0xCA];
    const Handler activate = p.handlers[0x44];
    const Handler select = p.handlers[0xA4];
    // Each handler holds its own shared pointer, so the state lives as long as the personality or
    // its copies and is the same object the caller gets through stateOut.
    p.handlers[0xA4] = [state, select](Card& c, const CommandApdu& a) { return Select(state, c, a, select); };
    p.handlers[0x20] = Verify;
    p.handlers[0xE0] = [state](Card& c, const CommandApdu& a) { return CreateFile(state, c, a); };
    p.handlers[0xDA] = [state](Card& c, const CommandApdu& a) { return PutData(state, c, a); };
    p.handlers[0x46] = [state](Card& c, const CommandApdu& a) { return Generate(state, c, a); };
    p.handlers[0x22] = [state](Card& c, const CommandApdu& a) { return Environment(state, c, a); };
    p.handlers[0x2A] = [state, pso](Card& c, const CommandApdu& a)
    { return SecurityOperation(state, c, a, pso); };
    p.handlers[0xCA] = [state, getData](Card& c, const CommandApdu& a)
    { return GetData(state, c, a, getData); };
    p.handlers[0x44] = [state, activate](Card& c, const CommandApdu& a)
    { return Activate(state, c, a, activate); };
    return p;
}

// The image fills the card but not the state shared by the handlers, so its key files are
// registered here afterwards. When loading fails, *stateOut is left untouched.
std::unique_ptr<Card> MakeFineidCard(const std::string& kind, const std::string& image, std::string* error,
                                     std::shared_ptr<fineid::State>* stateOut)
{
    std::shared_ptr<fineid::State> state;
    auto card = std::make_unique<Card>(FineidCard(kind, &state));
    const char* standard = kind == "myeid"     ? "myeid/blank.txt"
                           : kind == "fineid3" ? "fineid/image-v3.txt"
                                               : "fineid/image-v2.txt";
    if (!LoadCardImage(*card, TestDataPath(image.empty() ? standard : image), error))
        return nullptr;
    // The keys of an image lie in 3F00 5015 4B01 (RSA) and 4B02 (EC) with
    // the references 1 and 2, behind PIN 1.
    File* application = card->Files().Mf().Child(setcos::kApplication);
    for (uint16_t fid : {uint16_t{0x4B01}, uint16_t{0x4B02}})
        if (application != nullptr && application->Child(fid) != nullptr)
        {
            // The low byte of the identifier is the key reference: 4B01 gives 1 and 4B02 gives 2.
            // Without these entries MSE SET could not find the key by its file and PUT DATA would
            // not see a key file.
            const uint8_t reference = static_cast<uint8_t>(fid & 0xFF);
            state->setcos->keyFiles[fid] = reference;
            state->setcos->keyPins[fid] = 0x01;
            application->Child(fid)->lifeCycle = 0x07;
        }
    if (stateOut != nullptr)
        *stateOut = state;
    return card;
}

} // namespace cardsim
