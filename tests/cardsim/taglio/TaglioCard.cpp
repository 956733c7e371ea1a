// The Taglio personality (see TaglioCard.h), written from the applet's
// description over the JCOP platform's personality.
#include "cardsim/taglio/TaglioCard.h"

#include "cardsim/jcop/JcopCard.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

namespace cardsim
{
namespace taglio
{

// The result is the 16-byte key of the file map: 8 bytes of directory, then 8 of name, each cut or
// filled with zeros to its size. "cardid" gives 8 zeros, the name and 2 zeros; "mscp\cmapfile"
// gives "mscp", 4 zeros and "cmapfile".
Bytes FileName(const std::string& name)
{
    Bytes out(16, 0);
    const size_t slash = name.find('\\');
    if (slash == std::string::npos)
        std::memcpy(out.data() + 8, name.data(), std::min<size_t>(name.size(), 8));
    else
    {
        std::memcpy(out.data(), name.data(), std::min<size_t>(slash, 8));
        std::memcpy(out.data() + 8, name.data() + slash + 1, std::min<size_t>(name.size() - slash - 1, 8));
    }
    return out;
}

} // namespace taglio

namespace taglio_detail
{

using StatePtr = std::shared_ptr<taglio::State>;

// Status words that the handlers return directly; success comes from card.Sw().
constexpr uint16_t kSecurity = 0x6982;
constexpr uint16_t kNotFound = 0x6A82;
constexpr uint16_t kWrongData = 0x6A80;
constexpr uint16_t kWrongP1P2 = 0x6A86;
constexpr uint16_t kNoReference = 0x6A88;
constexpr uint16_t kExists = 0x6A89;
constexpr uint16_t kOffset = 0x6B00;
constexpr uint16_t kConditions = 0x6985;

bool UserVerified(Card& card)
{
    const Pin* pin = card.FindPin(1);
    return pin != nullptr && pin->verified;
}

// Access 421B leaves writing to the security officer alone; with another value the verified user
// PIN is enough too.
bool MayWrite(const StatePtr& state, Card& card, uint16_t access)
{
    return access == 0x421B ? state->soAuthenticated : UserVerified(card) || state->soAuthenticated;
}

// The pointer leads into the file map, so it must not be used after the entry is erased. Null when
// nothing is selected or the selected file is gone.
taglio::NamedFile* Selected(const StatePtr& state)
{
    const auto found = state->files.find(state->selected);
    return found == state->files.end() ? nullptr : &found->second;
}

ResponseApdu Select(const StatePtr& state, Card& card, const CommandApdu& a)
{
    if (a.p1 == 0x04)
    {
        // Another name also leaves the applet deselected, and the selects by file name below are
        // then refused until the right one comes. Either way the directory returns to the root and
        // no file is selected.
        state->applet = a.data == FromHex(taglio::kAid);
        state->directory = Bytes(8);
        state->selected.clear();
        return state->applet ? ResponseApdu(card.Sw().ok) : ResponseApdu(kNotFound);
    }
    if (!state->applet || a.p1 != 0x08 || (a.data.size() != 8 && a.data.size() != 16))
        return kWrongP1P2;
    if (a.p2 == 0x00 && a.data.size() == 8)
    {
        // A directory of the root.
        Bytes key(8, 0);
        key.insert(key.end(), a.data.begin(), a.data.end());
        const auto found = state->files.find(key);
        if (found == state->files.end() || found->second.type != 0x38)
            return kNotFound;
        // Changed only after the lookup succeeded, so a failed select keeps the former directory.
        // CreateFile puts new files into the directory set here.
        state->directory = a.data;
        state->selected = key;
        return card.Sw().ok;
    }
    // A name of 8 bytes is looked up in the root, not in the current directory; a file in a
    // directory needs all 16 bytes.
    Bytes key = a.data.size() == 16 ? a.data : Concat(Bytes(8), a.data);
    const auto found = state->files.find(key);
    if (found == state->files.end())
        return kNotFound;
    state->selected = key;
    const taglio::NamedFile& file = found->second;
    const size_t size = file.content.size();
    // The size takes two bytes, high byte first: 1376 bytes of content give 80 02 05 60. The type,
    // the 8-byte name without its directory, and the access value follow.
    Bytes fcp = {
        0x80, 0x02, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size), 0x82, 0x01, file.type,
        0x83, 0x08};
    fcp.insert(fcp.end(), key.begin() + 8, key.end());
    fcp.insert(fcp.end(),
               {0x86, 0x02, static_cast<uint8_t>(file.access >> 8), static_cast<uint8_t>(file.access)});
    return ResponseApdu(fcp);
}

ResponseApdu ReadBinary(const StatePtr& state, Card&, const CommandApdu& a)
{
    taglio::NamedFile* file = Selected(state);
    if (file == nullptr || file->type == 0x38)
        return 0x6986;
    const size_t offset = static_cast<size_t>(a.p1) << 8 | a.p2;
    // An offset equal to the size passes and gives an empty answer; only one beyond the end is
    // refused.
    if (offset > file->content.size())
        return kOffset;
    // Ne 0 counts as 256, and the answer stops at the end of the file: 6 bytes read from offset 4
    // give 2.
    const size_t n = std::min<size_t>(a.ne == 0 ? 256 : a.ne, file->content.size() - offset);
    return ResponseApdu(Bytes(file->content.begin() + static_cast<long>(offset),
                              file->content.begin() + static_cast<long>(offset + n)));
}

ResponseApdu UpdateBinary(const StatePtr& state, Card& card, const CommandApdu& a)
{
    taglio::NamedFile* file = Selected(state);
    if (file == nullptr || file->type == 0x38)
        return 0x6986;
    if (!MayWrite(state, card, file->access))
        return kSecurity;
    const size_t offset = static_cast<size_t>(a.p1) << 8 | a.p2;
    // The size is fixed at creation. Data may end exactly at the last byte, but a longer write is
    // refused whole, with nothing copied.
    if (offset + a.data.size() > file->content.size())
        return kOffset;
    std::copy(a.data.begin(), a.data.end(), file->content.begin() + static_cast<long>(offset));
    return card.Sw().ok;
}

ResponseApdu CreateFile(const StatePtr& state, Card& card, const CommandApdu& a)
{
    // The 13 bytes are the name (8), the kind (1), the size (2) and the access value (2). Kind F1
    // is stored as type 01, F3 as the directory type 38.
    if (a.data.size() != 13 || (a.data[8] != 0xF1 && a.data[8] != 0xF3))
        return kWrongData;
    const uint16_t access = static_cast<uint16_t>(a.data[11] << 8 | a.data[12]);
    if (access != 0x437B && access != 0x421B)
        return kWrongData;
    if (!MayWrite(state, card, access))
        return kSecurity;
    Bytes key = state->directory;
    key.insert(key.end(), a.data.begin(), a.data.begin() + 8);
    if (state->files.count(key) != 0)
        return kExists;
    taglio::NamedFile file;
    file.content.assign(static_cast<size_t>(a.data[9] << 8 | a.data[10]), 0);
    file.access = access;
    file.type = a.data[8] == 0xF3 ? 0x38 : 0x01;
    state->files[key] = file;
    // The new file is selected at once, so an UPDATE BINARY can follow without a SELECT.
    state->selected = key;
    return card.Sw().ok;
}

ResponseApdu DeleteFile(const StatePtr& state, Card& card, const CommandApdu&)
{
    taglio::NamedFile* file = Selected(state);
    if (file == nullptr)
        return 0x6986;
    if (!MayWrite(state, card, file->access))
        return kSecurity;
    // The file pointer is dead from here on, so its access value had to be checked before.
    state->files.erase(state->selected);
    state->selected.clear();
    return card.Sw().ok;
}

ResponseApdu Verify(Card& card, const CommandApdu& a)
{
    // PIN 1 must exist on the card, as it is used without a null check; MakeTaglioCard adds it.
    Pin* pin = card.FindPin(1);
    // Checked before the comparison, so a blocked PIN is refused even when the value is right.
    if (pin->tries == 0)
        return 0x6983;
    if (a.data != pin->value)
    {
        pin->verified = false;
        --pin->tries;
        // With 3 tries the wrong values answer 63C2, 63C1 and then 6983.
        return pin->tries == 0 ? 0x6983 : static_cast<uint16_t>(0x63C0 | pin->tries);
    }
    pin->tries = pin->maxTries;
    pin->verified = true;
    return card.Sw().ok;
}

ResponseApdu Change(Card& card, const CommandApdu& a)
{
    // The data is a length, the old PIN, a length and the new PIN. This check ensures that the
    // second length byte exists before it is read.
    if (a.data.empty() || a.data[0] + 1u >= a.data.size())
        return kWrongData;
    const size_t oldLength = a.data[0];
    const size_t newLength = a.data[1 + oldLength];
    // Both lengths must account for all the data: an old PIN of 4 and a new one of 6 need 2 + 4 +
    // 6 = 12 bytes. A malformed command ends here, before Verify can take a try.
    if (2 + oldLength + newLength != a.data.size() || newLength < 4 || newLength > 8)
        return kWrongData;
    CommandApdu verify = a;
    verify.data.assign(a.data.begin() + 1, a.data.begin() + 1 + static_cast<long>(oldLength));
    // A wrong old PIN costs a try as in a plain VERIFY, and a right one leaves the PIN verified
    // and its counter full.
    const ResponseApdu checked = Verify(card, verify);
    if (checked.sw != card.Sw().ok)
        return checked;
    card.FindPin(1)->value.assign(a.data.begin() + 2 + static_cast<long>(oldLength), a.data.end());
    return card.Sw().ok;
}

ResponseApdu Challenge(const StatePtr& state, Card&, const CommandApdu&)
{
    // A new challenge replaces the last one, so only the latest can be answered.
    state->challenge.assign(8, 0);
    RAND_bytes(state->challenge.data(), 8);
    return ResponseApdu(state->challenge);
}

// The right answer is the challenge encrypted with triple DES under the security officer's key. An
// answer of the wrong length is refused without using up the challenge or changing the login.
ResponseApdu ExternalAuthenticate(const StatePtr& state, Card& card, const CommandApdu& a)
{
    if (state->challenge.size() != 8 || a.data.size() != 8)
        return kConditions;
    const Bytes key = FromHex(taglio::kSoKey);
    // Room for a block more than the 8 bytes that come out, as EVP_EncryptUpdate may ask for it;
    // the rest is cut off below.
    Bytes expected(16);
    int n = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, key.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, expected.data(), &n, state->challenge.data(), 8);
    EVP_CIPHER_CTX_free(ctx);
    expected.resize(8);
    // Each challenge serves for one comparison, whatever its result. A wrong answer also ends an
    // earlier login, since the flag is overwritten.
    state->challenge.clear();
    state->soAuthenticated = a.data == expected;
    return state->soAuthenticated ? ResponseApdu(card.Sw().ok) : ResponseApdu(0x6300);
}

Key* ContainerKey(const StatePtr& state, uint8_t container, uint8_t spec)
{
    // The top bit is masked off because Compute uses it in P1 to announce more data.
    const auto found = state->keys.find({container & 0x7F, spec});
    return found == state->keys.end() ? nullptr : found->second.get();
}

ResponseApdu Property(const StatePtr& state, Card&, const CommandApdu& a)
{
    if (a.p1 == 0x00 && a.p2 == 0x00)
        return ResponseApdu(Bytes{0x01, 0x06});
    if (a.p1 == 0x01 && a.p2 == 0x00)
        return ResponseApdu(state->resources);
    if (a.p1 == 0x02 && (a.p2 == 0x01 || a.p2 == 0x02) && a.data.size() == 2)
    {
        // The two data bytes are the container and the key spec; P2 then chooses between modulus
        // and exponent.
        const Key* key = ContainerKey(state, a.data[0], a.data[1]);
        Bytes modulus;
        Bytes exponent;
        if (key == nullptr || !key->RsaPublicParts(modulus, exponent))
            return kNoReference;
        return ResponseApdu(a.p2 == 0x01 ? modulus : exponent);
    }
    return kWrongP1P2;
}

// Only notes the wanted size; Generate makes the key for the same container and spec.
ResponseApdu CreateKey(const StatePtr& state, Card& card, const CommandApdu& a)
{
    if (!UserVerified(card))
        return kSecurity;
    if (a.p1 > 15 || (a.p2 != 1 && a.p2 != 2) || a.data.size() != 2)
        return kWrongP1P2;
    const int bits = a.data[0] << 8 | a.data[1];
    // Sizes go in steps of 256 bits, with the high byte first: 04 00 is 1024, 08 00 is 2048, and
    // 1100 is refused.
    if (bits < 1024 || bits > 2048 || bits % 256 != 0)
        return kWrongData;
    if (ContainerKey(state, a.p1, a.p2) != nullptr)
        return 0x6A89;
    // Only a finished key counts as existing, so repeating the command before Generate replaces
    // the size.
    state->pendingBits[{a.p1, a.p2}] = bits;
    return card.Sw().ok;
}

ResponseApdu Generate(const StatePtr& state, Card& card, const CommandApdu& a)
{
    if (!UserVerified(card))
        return kSecurity;
    const auto pending = state->pendingBits.find({a.p1, a.p2});
    if (pending == state->pendingBits.end())
        return kConditions;
    // The only exponent taken is 65537, as four bytes with the high byte first.
    if (a.data != Bytes{0x00, 0x01, 0x00, 0x01})
        return kWrongData;
    std::unique_ptr<Key> key = Key::GenerateRsa(0, pending->second, kUsageSign | kUsageDecipher, 1);
    // The pending size is still there after a failure, so Generate can be sent again.
    if (key == nullptr)
        return 0x6F00;
    state->keys[{a.p1, a.p2}] = std::move(key);
    state->pendingBits.erase(pending);
    return card.Sw().ok;
}

ResponseApdu DeleteKey(const StatePtr& state, Card& card, const CommandApdu& a)
{
    if (!UserVerified(card) && !state->soAuthenticated)
        return kSecurity;
    if (state->refuseDelete.count({a.p1, a.p2}) != 0)
        return kConditions;
    // A size noted by CreateKey goes as well, but without a finished key the answer is still 6A88.
    state->pendingBits.erase({a.p1, a.p2});
    if (state->keys.erase({a.p1, a.p2}) == 0)
        return kNoReference;
    return card.Sw().ok;
}

ResponseApdu Compute(const StatePtr& state, Card& card, const CommandApdu& a)
{
    if (!UserVerified(card))
        return kSecurity;
    // The block may come in parts: for container 3, P1 83 with 255 bytes and then P1 03 with the
    // last one. The parts are joined in the order they arrive.
    state->rsaInput.insert(state->rsaInput.end(), a.data.begin(), a.data.end());
    if ((a.p1 & 0x80) != 0)
        return card.Sw().ok;
    // Taken out of the state before the key is looked up, so a failed computation leaves no bytes
    // in front of the next block.
    const Bytes input = std::move(state->rsaInput);
    state->rsaInput.clear();
    const Key* key = ContainerKey(state, a.p1, a.p2);
    if (key == nullptr)
        return kNoReference;
    Bytes out;
    if (!key->Sign(Mechanism::RsaRaw, "", input, out))
        return kWrongData;
    return ResponseApdu(out);
}

} // namespace taglio_detail

// Starts from the JCOP personality and overrides what differs. The handler table is replaced
// whole, so no JCOP instruction remains in it. The handlers share the one state through their
// copies of the pointer, which also keep it alive.
Personality TaglioCard(std::shared_ptr<taglio::State> state)
{
    using namespace taglio_detail;
    Personality p = JcopCard();
    p.name = "taglio";
    p.atr = FromHex(taglio::kAtr);
    p.cla = 0xB0;
    p.isoClassToo = true;
    p.otherCla = 0x00;
    p.otherClassHandlers.clear();
    // Compute takes its chaining from P1, not from the class byte.
    p.chainingBit = false;
    p.secureMessagingBits = false;
    p.algorithms.clear();
    p.handlers = {
        {0xA4, [state](Card& c, const CommandApdu& a) { return Select(state, c, a); }},
        {0xB0, [state](Card& c, const CommandApdu& a) { return ReadBinary(state, c, a); }},
        {0xD6, [state](Card& c, const CommandApdu& a) { return UpdateBinary(state, c, a); }},
        {0xE0, [state](Card& c, const CommandApdu& a) { return CreateFile(state, c, a); }},
        {0xE4, [state](Card& c, const CommandApdu& a) { return DeleteFile(state, c, a); }},
        {0x20, [](Card& c, const CommandApdu& a) { return Verify(c, a); }},
        {0x24, [](Card& c, const CommandApdu& a) { return Change(c, a); }},
        {0x84, [state](Card& c, const CommandApdu& a) { return Challenge(state, c, a); }},
        {0x82, [state](Card& c, const CommandApdu& a) { return ExternalAuthenticate(state, c, a); }},
        {0x56, [state](Card& c, const CommandApdu& a) { return Property(state, c, a); }},
        {0x3A, [state](Card& c, const CommandApdu& a) { return CreateKey(state, c, a); }},
        {0x46, [state](Card& c, const CommandApdu& a) { return Generate(state, c, a); }},
        {0x3C, [state](Card& c, const CommandApdu& a) { return DeleteKey(state, c, a); }},
        {0x42, [state](Card& c, const CommandApdu& a) { return Compute(state, c, a); }},
    };
    return p;
}

std::unique_ptr<Card> MakeTaglioCard(std::shared_ptr<taglio::State>* stateOut)
{
    auto state = std::make_shared<taglio::State>();
    state->resources = FromHex("810200F0840200108502FFFF");
    state->files[taglio::FileName("cardid")] = {FromHex(taglio::kCardId), 0x421B, 0x01};
    state->files[taglio::FileName("cardcf")] = {Bytes(6), 0x437B, 0x01};
    // The directory is an entry of its own in the root, where Select looks it up; files inside
    // carry its name in the first half of their key.
    state->files[taglio::FileName("mscp")] = {Bytes(), 0x437B, 0x38};
    state->files[taglio::FileName("mscp\\cmapfile")] = {Bytes(16 * 86), 0x437B, 0x01};
    auto card = std::make_unique<Card>(TaglioCard(state));
    // Reference 1 is the PIN that UserVerified, Verify and Change look for.
    card->AddPin(1, taglio::kUserPinValue, 3);
    // The caller gets the same state the card works on, so changes made through it affect later
    // commands.
    if (stateOut != nullptr)
        *stateOut = state;
    return card;
}

} // namespace cardsim
