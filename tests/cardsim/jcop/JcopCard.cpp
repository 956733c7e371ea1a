// The JCOP personality (see JcopCard.h), written from the description of
// the platform's commands and ISO 7816-4/-8.
#include "cardsim/jcop/JcopCard.h"

#include "cardsim/CardImage.h"
#include "cardsim/IsoCommands.h"

#include <openssl/evp.h>

namespace cardsim
{
namespace jcop_detail
{

using StatePtr = std::shared_ptr<jcop::State>;

// The answer of the key commands when no EF is selected or the selected one is not a key file.
constexpr uint16_t kNoCurrentEf = 0x6986;
constexpr uint16_t kWrongData = 0x6A80;
constexpr uint16_t kWrongP1P2 = 0x6A86;
constexpr uint16_t kNoReference = 0x6A88;
constexpr uint16_t kConditions = 0x6985;

// Two bytes, high byte first: 5015 becomes 50 15. ControlParameters also uses it for sizes.
Bytes Fid(uint16_t fid)
{
    return {static_cast<uint8_t>(fid >> 8), static_cast<uint8_t>(fid)};
}

// The selected key file, or null.
const jcop::KeyFile* SelectedKeyFile(const StatePtr& state, Card& card)
{
    const File* ef = card.Files().CurrentEf();
    if (ef == nullptr)
        return nullptr;
    // A file counts as a key file only through its entry in keyFiles. The returned pointer refers
    // into that map and holds as long as the entry is not removed.
    const auto found = state->keyFiles.find(ef->fid);
    return found == state->keyFiles.end() ? nullptr : &found->second;
}

// Builds the file's FCP. For the key file 4B01 with 2048 bits it is 62 0B 81 02 08 00 82 01 11 83
// 02 4B 01.
Bytes ControlParameters(const StatePtr& state, const File& file)
{
    uint8_t descriptor = 0x01;
    size_t size = file.content.size();
    if (file.IsDf())
    {
        descriptor = 0x38;
        size = 0;
    }
    else if (const auto key = state->keyFiles.find(file.fid); key != state->keyFiles.end())
    {
        descriptor = 0x11;
        size = static_cast<size_t>(key->second.bits);
    }
    // The size field has two bytes, so only the low 16 bits of a size are reported.
    Bytes inner = Concat(Concat(Tlv(0x81, Fid(static_cast<uint16_t>(size))), Tlv(0x82, {descriptor})),
                         Tlv(0x83, Fid(file.fid)));
    if (file.IsDf() && !file.dfName.empty())
        inner = Concat(inner, Tlv(0x84, file.dfName));
    return Tlv(0x62, inner);
}

ResponseApdu Select(const StatePtr& state, Card& card, const CommandApdu& command)
{
    // The ISO handler finds the file and moves the selection; only its answer is replaced here.
    // Its errors are passed on unchanged.
    const ResponseApdu selected = iso::Select(card, command);
    if (selected.sw != card.Sw().ok)
        return selected;
    FileSystem& files = card.Files();
    // A current EF takes precedence as the file just selected; the DF is described only when no EF
    // is current.
    const File* file = files.CurrentEf() != nullptr ? files.CurrentEf() : files.CurrentDf();
    return ResponseApdu(ControlParameters(state, *file));
}

ResponseApdu ResetRetryCounter(Card& card, const CommandApdu& command)
{
    const Pin* pin = card.FindPin(command.p2);
    // Tries left means the PIN is not blocked, and the reset is refused. An unknown PIN reference
    // is left to the ISO handler to answer.
    if (pin != nullptr && pin->tries > 0)
        return kConditions;
    return iso::ResetRetryCounter(card, command);
}

// UPDATE BINARY; P1 FF writes the decryption buffer at the offset P2.
ResponseApdu UpdateBinary(const StatePtr& state, Card& card, const CommandApdu& command)
{
    if (command.p1 != 0xFF)
        return iso::UpdateBinary(card, command);
    // The write must end within the 256-byte buffer: 128 bytes at offset 80 end exactly at 256,
    // while at offset 81 they would end at 257 and are refused before anything is copied.
    if (command.p2 + command.data.size() > state->buffer.size())
        return kWrongP1P2;
    std::copy(command.data.begin(), command.data.end(), state->buffer.begin() + command.p2);
    return card.Sw().ok;
}

// MSE SET of B6 or B8: the algorithm (80), a key reference (84) or a key
// file (81).
ResponseApdu SecurityEnvironment(const StatePtr& state, Card& card, const CommandApdu& command)
{
    if (command.p1 != 0x41 || (command.p2 != 0xB6 && command.p2 != 0xB8))
        return iso::ManageSecurityEnvironment(card, command);
    // Collected in a local entry and stored only at the end, so a command that fails leaves the
    // earlier template and fileReferenced as they were.
    SecurityTemplate entry;
    bool fileReferenced = false;
    for (size_t at = 0; at + 2 <= command.data.size();)
    {
        const uint8_t tag = command.data[at];
        const size_t length = command.data[at + 1];
        // The element must lie wholly within the data before its value is copied out.
        if (at + 2 + length > command.data.size())
            return kWrongData;
        const Bytes value(command.data.begin() + static_cast<long>(at + 2),
                          command.data.begin() + static_cast<long>(at + 2 + length));
        if (tag == 0x80 && length == 1)
        {
            entry.hasAlgorithm = true;
            entry.algorithm = value[0];
        }
        else if (tag == 0x84 && length == 1)
            entry.key = value[0];
        else if (tag == 0x81 && length == 2)
        {
            // A key file is only another way to name a key: its identifier is translated to the
            // key reference. With 80 01 02 81 02 4B 01 the algorithm is 02 and, with the key file
            // of MakeJcopCard, the key is 11.
            const auto file = state->keyFiles.find(static_cast<uint16_t>(value[0] << 8 | value[1]));
            if (file == state->keyFiles.end())
                return kNoReference;
            entry.key = file->second.reference;
            fileReferenced = true;
        }
        else
            return kWrongData;
        at += 2 + length;
    }
    // Reference 0 stands for "none named", and the key must already exist, so a key file cannot be
    // used before its key was generated or written.
    if (entry.key == 0 || card.FindKey(entry.key) == nullptr)
        return kNoReference;
    entry.set = true;
    card.Template(command.p2) = entry;
    // One flag serves both templates, so it describes the most recent successful MSE SET, whether
    // for B6 or B8.
    state->fileReferenced = fileReferenced;
    return card.Sw().ok;
}

// PSO: a key file's cryptogram comes bare; everything else as ISO has it.
ResponseApdu SecurityOperation(const StatePtr& state, Card& card, const CommandApdu& command)
{
    if (command.p1 == 0x80 && command.p2 == 0x86 && state->fileReferenced)
    {
        CommandApdu iso = command;
        // The ISO form of DECIPHER has a padding indicator byte before the cryptogram. For a key
        // file that byte is not sent, so it is put in front here, on a copy because the command is
        // const.
        iso.data.insert(iso.data.begin(), 0x00);
        return iso::PerformSecurityOperation(card, iso);
    }
    return iso::PerformSecurityOperation(card, command);
}

// 80 2A 80 86 with 00 00 01 00: the 256 bytes of the decryption buffer.
ResponseApdu BufferDecipher(const StatePtr& state, Card& card, const CommandApdu& command)
{
    if (command.p1 != 0x80 || command.p2 != 0x86 || command.data != Bytes{0x00, 0x00, 0x01, 0x00})
        return kWrongP1P2;
    CommandApdu iso = command;
    // The indicator byte 00 and the buffer make 257 bytes. The ISO handler is called directly
    // rather than through SecurityOperation, which would add a second 00 when the key was named by
    // its file.
    iso.data = Concat({0x00}, state->buffer);
    // Emptied before the operation runs, so the cryptogram serves one attempt whatever its
    // outcome.
    std::fill(state->buffer.begin(), state->buffer.end(), 0);
    return iso::PerformSecurityOperation(card, iso);
}

ResponseApdu Generate(const StatePtr& state, Card& card, const CommandApdu& command)
{
    if (command.p1 != 0 || command.p2 != 0 || !command.data.empty())
        return kWrongP1P2;
    const jcop::KeyFile* file = SelectedKeyFile(state, card);
    if (file == nullptr)
        return kNoCurrentEf;
    // The key file fixes the reference and the size; the command itself carries no parameters.
    // Storing the key under that reference is what lets MSE SET and GET DATA find it through the
    // file.
    std::unique_ptr<Key> key =
        Key::GenerateRsa(file->reference, file->bits, kUsageSign | kUsageDecipher, jcop::kUserPin);
    if (!key)
        return 0x6F00;
    card.StoreKey(std::move(key));
    return card.Sw().ok;
}

// PUT DATA of one key component; the key is made once the primes and the
// exponent are there.
ResponseApdu PutData(const StatePtr& state, Card& card, const CommandApdu& command)
{
    if (command.p1 != 0 || command.p2 != 0)
        return kWrongP1P2;
    const jcop::KeyFile* file = SelectedKeyFile(state, card);
    if (file == nullptr)
        return kNoCurrentEf;
    const Bytes& d = command.data;
    // The length byte holds the length modulo 256, so a component of 256 bytes is announced as 00:
    // A1 00 and 256 bytes pass, since 256 % 256 is 0. Anything longer is refused.
    if (d.size() < 2 || d[0] < 0xA0 || d[0] > 0xA8 || (d.size() - 2) % 256 != d[1] || d.size() - 2 > 256)
        return kWrongData;
    const int index = d[0] - 0xA0;
    state->components[index] = Bytes(d.begin() + 2, d.end());
    auto& parts = state->components;
    // The exponent A0 starts a new key and drops the components of the previous one, so it must be
    // sent first; sent later, it would discard what had already arrived.
    if (index == 0)
        for (int i = 1; i <= 8; ++i)
            parts.erase(i);
    // Only the exponent, A1 and the two primes are needed to build the key. The set stays in place
    // afterwards, so each component that follows, such as A6 to A8, builds and stores the key
    // again.
    if (parts.count(0) && parts.count(1) && parts.count(4) && parts.count(5))
    {
        EVP_PKEY* pair = RsaFromPrimes(parts[4], parts[5], parts[0]);
        // The length of A1 must equal the size of the built key in bytes, 256 for a 2048-bit key.
        // The free on the error path also covers a null pair, for which it does nothing.
        if (pair == nullptr || static_cast<size_t>(EVP_PKEY_get_size(pair)) != parts[1].size())
        {
            EVP_PKEY_free(pair);
            return kWrongData;
        }
        card.StoreKey(
            std::make_unique<Key>(file->reference, pair, kUsageSign | kUsageDecipher, jcop::kUserPin));
    }
    return card.Sw().ok;
}

// GET DATA 01 A1 / 01 A0 of the selected key file.
ResponseApdu GetData(const StatePtr& state, Card& card, const CommandApdu& command)
{
    if (command.p1 != 0x01 || (command.p2 != 0xA0 && command.p2 != 0xA1))
        return kNoReference;
    const jcop::KeyFile* file = SelectedKeyFile(state, card);
    if (file == nullptr)
        return kNoCurrentEf;
    const Key* key = card.FindKey(file->reference);
    Bytes modulus, exponent;
    // Fails for a key file that has no key yet as well as for a key without RSA public parts.
    if (key == nullptr || !key->RsaPublicParts(modulus, exponent))
        return kNoReference;
    const Bytes& value = command.p2 == 0xA1 ? modulus : exponent;
    // P2 doubles as the tag of the answer. The length byte wraps as in PutData: a 256-byte modulus
    // comes as A1 00 and the value, the exponent 65537 as A0 03 01 00 01.
    return ResponseApdu(Concat({command.p2, static_cast<uint8_t>(value.size() & 0xFF)}, value));
}

// 81 3A <reference> 01/02: a key's modulus or exponent, bare.
ResponseApdu ReadPublicPart(Card& card, const CommandApdu& command)
{
    // The handler table is keyed by the instruction alone, so the exact class is checked here. P1
    // is the key reference, and no file needs to be selected.
    if (command.cla != 0x81 || (command.p2 != 0x01 && command.p2 != 0x02))
        return kWrongP1P2;
    const Key* key = card.FindKey(command.p1);
    Bytes modulus, exponent;
    if (key == nullptr || !key->RsaPublicParts(modulus, exponent))
        return kNoReference;
    return ResponseApdu(command.p2 == 0x01 ? modulus : exponent);
}

} // namespace jcop_detail

Personality JcopCard(std::shared_ptr<jcop::State>* stateOut)
{
    using namespace jcop_detail;
    // One state is shared by the handlers that capture it and, if asked for, by the caller, who
    // can then inspect or set it from outside. It starts without key files; MakeJcopCard adds the
    // one it needs.
    auto state = std::make_shared<jcop::State>();
    if (stateOut != nullptr)
        *stateOut = state;
    Personality p;
    p.name = "jcop";
    p.atr = FromHex(jcop::kAtr);
    p.protocol = 1;
    p.cla = 0x00;
    p.otherCla = 0x80;
    p.channelBits = false;
    // The keys of this table are the algorithm bytes that MSE SET takes in its element 80.
    p.algorithms = {{0x00, {Mechanism::RsaRaw, ""}}, {0x02, {Mechanism::RsaPkcs1, ""}}};
    p.handlers = {
        {0xA4, [state](Card& c, const CommandApdu& a) { return Select(state, c, a); }},
        {0xB0, iso::ReadBinary},
        {0xD6, [state](Card& c, const CommandApdu& a) { return UpdateBinary(state, c, a); }},
        {0x20, iso::Verify},
        {0x24, iso::ChangeReferenceData},
        {0x2C, ResetRetryCounter},
        {0x22, [state](Card& c, const CommandApdu& a) { return SecurityEnvironment(state, c, a); }},
        {0x2A, [state](Card& c, const CommandApdu& a) { return SecurityOperation(state, c, a); }},
        {0x46, [state](Card& c, const CommandApdu& a) { return Generate(state, c, a); }},
        {0xCA, [state](Card& c, const CommandApdu& a) { return GetData(state, c, a); }},
        // PUT DATA comes in the proprietary class, chained as class 90.
        {0xD8, [state](Card& c, const CommandApdu& a) { return PutData(state, c, a); }},
        {0x84, iso::GetChallenge},
    };
    // The instruction 2A appears in both tables: in class 00 it goes to SecurityOperation, in the
    // proprietary class to BufferDecipher.
    p.otherClassHandlers = {
        {0x2A, [state](Card& c, const CommandApdu& a) { return BufferDecipher(state, c, a); }},
        {0x3A, ReadPublicPart},
    };
    return p;
}

// Builds the card, loads the image and then adds the free key file. The error pointer must not be
// null, since a missing application DF is reported through it.
std::unique_ptr<Card> MakeJcopCard(const std::string& image, std::string* error,
                                   std::shared_ptr<jcop::State>* stateOut)
{
    std::shared_ptr<jcop::State> state;
    auto card = std::make_unique<Card>(JcopCard(&state));
    if (!LoadCardImage(*card, TestDataPath(image.empty() ? "jcop/image.txt" : image), error))
        return nullptr;
    // Looked up only after the image is loaded, because the DF comes from the image.
    File* application = card->Files().Mf().Child(jcop::kApplication);
    if (application == nullptr)
    {
        *error = "the image has no DF 5015";
        return nullptr;
    }
    // An EF that the image already has is kept as it is. The file alone would be a plain
    // transparent EF; the keyFiles entry below is what makes it a key file, with no key in it
    // until one is generated or written.
    if (application->Child(jcop::kKeyFile) == nullptr)
        application->AddTransparent(jcop::kKeyFile, {});
    state->keyFiles[jcop::kKeyFile] = jcop::KeyFile{jcop::kKeyFileReference, 2048};
    // Set only on success; on the error paths the caller's pointer keeps its old value.
    if (stateOut != nullptr)
        *stateOut = state;
    return card;
}

} // namespace cardsim
