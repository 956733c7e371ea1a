// The eGate personality (see EgateCard.h).
#include "cardsim/egate/EgateCard.h"

#include "cardsim/CardImage.h"
#include "cardsim/IsoCommands.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <map>

namespace cardsim
{
namespace
{

// Builds a card personality whose handlers work on the simulator's file tree and do their RSA
// arithmetic directly on key records stored in file contents. EgateCard makes one State and binds
// it into the handlers that need it, so listing position, DF sizes and a waiting RSA half survive
// from one command to the next. InClass checks the command class before a handler runs; ComputeRsa
// checks its own. Many handlers depend on an earlier command: a key file has to be selected, and
// CHV 1 or the transport key verified. MakeEgateCard loads an image and then puts the card's
// access rules over it.
constexpr uint8_t kOwnClass = 0xC0;
constexpr uint8_t kAdminClass = 0xF0;
constexpr uint8_t kChv1 = 0x01;
constexpr uint8_t kChv2 = 0x02;
constexpr uint8_t kUnblock1 = 0x81;
// The security state of the transport key (a PIN object of its own).
constexpr uint8_t kTransportKey = 0x80;
constexpr uint16_t kPrivateKeys = 0x0012;
constexpr uint16_t kPublicKeys = 0x1012;
constexpr uint16_t kTransportKeyFile = 0x0011;
constexpr size_t kHeader = 16;
constexpr size_t kDirectoryEntry = 16;
constexpr size_t kPinFile = 23;
// Reported for a DF without an entry in dfSize, that is one CREATE FILE did not make, such as the
// MF: 8192 bytes.
constexpr size_t kDfSize = 0x2000;

// What the card keeps beside its files: the declared size of each DF, the
// DIRECTORY position and the first half of a two-part COMPUTE RSA.
struct State
{
    // Keyed by the file's address, so an entry has to go before its file is freed; otherwise it
    // would stand for whatever is allocated there next.
    std::map<const File*, size_t> dfSize;
    // Index of the child DIRECTORY gives next. SELECT, CREATE FILE and DELETE FILE set it to 0,
    // because they change the current DF or its children.
    size_t listed = 0;
    // Kept apart from the bytes, so that even an empty first half counts as begun.
    bool halfPending = false;
    Bytes half;
};
using Shared = std::shared_ptr<State>;

// Turns an access condition into its header nibble, the inverse of AccessOf for the conditions
// named here. Every other value becomes F, so a condition the header cannot express shows as
// never.
uint8_t Nibble(uint8_t access)
{
    switch (access)
    {
    case kAlways:
        return 0x0;
    case kChv1:
        return 0x1;
    case kChv2:
        return 0x2;
    case kTransportKey:
        return 0x4;
    default:
        return 0xF;
    }
}

// A nibble without a meaning here, say 5, closes the file rather than opening it, and Header then
// shows it as F.
uint8_t AccessOf(uint8_t nibble)
{
    switch (nibble)
    {
    case 0x0:
        return kAlways;
    case 0x1:
        return kChv1;
    case 0x2:
        return kChv2;
    case 0x4:
        return kTransportKey;
    default:
        return kNever;
    }
}

size_t SizeOf(const State& state, const File& file)
{
    if (!file.IsDf())
        return file.content.size();
    const auto it = state.dfSize.find(&file);
    return it != state.dfSize.end() ? it->second : kDfSize;
}

// An EF 0012 of 300 bytes with read never and update CHV 1 gives 00 00 01 2C 00 12 01 00 F1 F1 and
// the fixed tail. The size, id, type and access byte stand where CreateFile reads them.
Bytes Header(const State& state, const File& file)
{
    const size_t size = SizeOf(state, file);
    const uint8_t access = static_cast<uint8_t>(Nibble(file.readAccess) << 4 | Nibble(file.updateAccess));
    return Bytes{0x00,
                 0x00,
                 static_cast<uint8_t>(size >> 8),
                 static_cast<uint8_t>(size),
                 static_cast<uint8_t>(file.fid >> 8),
                 static_cast<uint8_t>(file.fid),
                 static_cast<uint8_t>(file.IsDf() ? 0x38 : 0x01),
                 0x00,
                 access,
                 access,
                 0x00,
                 0x01,
                 0x03,
                 0x00,
                 0x00,
                 0x00};
}

// Accepts null, so callers can pass CurrentEf() without a check of their own; a DF with the same
// id does not match.
bool Is(const File* file, uint16_t fid)
{
    return file != nullptr && !file->IsDf() && file->fid == fid;
}

// ---- Files -----------------------------------------------------------------------------

ResponseApdu Select(const Shared& state, Card& card, const CommandApdu& command)
{
    if (command.p1 != 0x00 || command.p2 != 0x00)
        return card.Sw().wrongP1P2;
    if (command.data.size() != 2)
        return card.Sw().lcInconsistent;
    // The id is big-endian. When nothing is found the function returns before Select, so the
    // former selection stays.
    File* file = card.Files().FindById(static_cast<uint16_t>(command.data[0] << 8 | command.data[1]));
    if (file == nullptr)
        return card.Sw().fileNotFound;
    card.Files().Select(file);
    // The current DF may have changed, and an old index would begin its listing in the middle.
    state->listed = 0;
    return ResponseApdu(Header(*state, *file));
}

ResponseApdu ReadBinary(Card& card, const CommandApdu& command)
{
    return iso::ReadBinary(card, command);
}

ResponseApdu UpdateBinary(Card& card, const CommandApdu& command)
{
    File* ef = card.Files().CurrentEf();
    if (ef == nullptr)
        return card.Sw().noCurrentEf;
    const size_t offset = static_cast<size_t>(command.p1 << 8 | command.p2);
    // Checked before anything is written, so a file never grows: 4 bytes at offset 20 of a 23-byte
    // file would end at 24 and are refused whole.
    if (offset + command.data.size() > ef->content.size())
        return card.Sw().notEnoughMemory;
    const ResponseApdu written = iso::UpdateBinary(card, command);
    // A PIN file sets its PIN (bytes 3 to 10).
    if (written.sw == card.Sw().ok && ef->content.size() == kPinFile &&
        (ef->fid == 0x0000 || ef->fid == 0x0100))
    {
        // The PIN is taken from the whole file as it stands after the write, so an update of a
        // single byte also stores the PIN anew.
        Pin pin;
        pin.reference = ef->fid == 0x0000 ? kChv1 : kChv2;
        pin.value.assign(ef->content.begin() + 3, ef->content.begin() + 11);
        pin.minLength = pin.maxLength = 8;
        // The Pin object is new and knows no unblocking PIN, so the link has to be set again, and
        // only when PIN 81 exists.
        if (pin.reference == kChv1 && card.FindPin(kUnblock1) != nullptr)
            pin.unblockReference = kUnblock1;
        card.StorePin(pin);
    }
    return written;
}

ResponseApdu CreateFile(const Shared& state, Card& card, const CommandApdu& command)
{
    const Bytes& h = command.data;
    // The form of the header is judged before the transport key, so a malformed header gets
    // wrongData whether or not the key was verified.
    if (h.size() != kHeader || h[0] != 0xFF || h[1] != 0xFF)
        return card.Sw().wrongData;
    if (!card.Allowed(kTransportKey))
        return card.Sw().securityStatus;
    File* df = card.Files().CurrentDf();
    const uint16_t fid = static_cast<uint16_t>(h[4] << 8 | h[5]);
    const size_t size = static_cast<size_t>(h[2] << 8 | h[3]);
    // The MF's id, FFFF, an id already in this DF and the DF's own id share one answer; a second
    // file with such an id could not be told apart by SELECT.
    if (fid == 0x3F00 || fid == 0xFFFF || df->Child(fid) != nullptr || fid == df->fid)
        return card.Sw().incompatibleFile;
    File* made = nullptr;
    if (h[6] == 0x38)
    {
        made = &df->AddDf(fid);
        // The size of a DF is only remembered for Header to report; the files created in it are
        // not counted against it.
        state->dfSize[made] = size;
    }
    else if (h[6] == 0x01)
        made = &df->AddTransparent(fid, Bytes(size, 0x00));
    else
        return card.Sw().wrongData;
    // The high nibble is the read right, the low one the update right: 14 means read after CHV 1
    // and update after the transport key.
    made->readAccess = AccessOf(h[8] >> 4);
    made->updateAccess = AccessOf(h[8] & 0x0F);
    card.Files().Select(made);
    state->listed = 0;
    return card.Sw().ok;
}

ResponseApdu DeleteFile(const Shared& state, Card& card, const CommandApdu& command)
{
    if (command.data.size() != 2)
        return card.Sw().lcInconsistent;
    if (!card.Allowed(kTransportKey))
        return card.Sw().securityStatus;
    File* df = card.Files().CurrentDf();
    const uint16_t fid = static_cast<uint16_t>(command.data[0] << 8 | command.data[1]);
    File* child = df->Child(fid);
    if (child == nullptr)
        return card.Sw().fileNotFound;
    // Refusing a DF that still has children also means that no dfSize entry of a deeper DF can be
    // left behind.
    if (child->IsDf() && !child->Children().empty())
        return card.Sw().conditions;
    // The child may be the selected file. Selecting its DF first keeps the file system from
    // pointing at a file that is about to be destroyed.
    card.Files().Select(df);
    state->dfSize.erase(child);
    df->RemoveChild(fid);
    state->listed = 0;
    return card.Sw().ok;
}

ResponseApdu Directory(const Shared& state, Card& card, const CommandApdu& command)
{
    if (command.p1 != 0x00 || command.p2 != 0x00)
        return card.Sw().wrongP1P2;
    // With an EF selected the listing is refused; the DF itself has to be the current file.
    if (card.Files().CurrentEf() != nullptr)
        return card.Sw().conditions;
    const auto& children = card.Files().CurrentDf()->Children();
    if (state->listed >= children.size())
        return card.Sw().fileNotFound;
    // The position moves on only here, after the checks, so a refused command skips no entry.
    const File& entry = *children[state->listed++];
    Bytes answer = Header(*state, entry);
    // Moves size, id and type to the front. Each byte comes from a higher index that is not yet
    // overwritten, so the ascending order matters: 00 00 01 2C 00 12 01 becomes 01 2C 00 12 01,
    // and the fill below clears the rest, access bytes included.
    answer[0] = answer[2];
    answer[1] = answer[3];
    answer[2] = answer[4];
    answer[3] = answer[5];
    answer[4] = answer[6];
    std::fill(answer.begin() + 5, answer.end(), 0x00);
    answer.resize(kDirectoryEntry);
    return ResponseApdu(answer);
}

// ---- PINs and the transport key ---------------------------------------------------------

ResponseApdu Verify(Card& card, const CommandApdu& command)
{
    // Only the two CHVs pass. The transport key's state 80 and the unblocking PIN 81 are PIN
    // objects too, and this check keeps VERIFY from reaching them.
    if (command.p1 != 0x00 || (command.p2 != kChv1 && command.p2 != kChv2))
        return card.Sw().wrongP1P2;
    return iso::Verify(card, command);
}

ResponseApdu ChangeChv(Card& card, const CommandApdu& command)
{
    if (command.p1 != 0x00 || command.p2 != kChv1)
        return card.Sw().wrongP1P2;
    return iso::ChangeReferenceData(card, command);
}

ResponseApdu UnblockChv(Card& card, const CommandApdu& command)
{
    if (command.p1 != 0x00 || command.p2 != kChv1)
        return card.Sw().wrongP1P2;
    // The link from CHV 1 to PIN 81 is set in UpdateBinary and MakeEgateCard.
    return iso::ResetRetryCounter(card, command);
}

ResponseApdu VerifyKey(Card& card, const CommandApdu& command)
{
    const File* keys = card.Files().CurrentEf();
    if (!Is(keys, kTransportKeyFile))
        return card.Sw().conditions;
    const Bytes& c = keys->content;
    // 13 is the smallest whole record: 2 bytes of length, number, algorithm, 8 key bytes and
    // tries.
    for (size_t at = 0; at + 13 <= c.size();)
    {
        const size_t length = static_cast<size_t>(c[at] << 8 | c[at + 1]);
        // A zero length ends the list here. The test also makes each step move forward and keeps
        // the key bytes, up to offset 11 of the record, inside the file.
        if (length < 13 || at + length > c.size())
            break;
        if (c[at + 2] == command.p2)
        {
            // The outcome is stored as a PIN object, which lets card.Allowed(kTransportKey) answer
            // for CREATE FILE and DELETE FILE. It is stored on failure too, so a wrong key takes
            // back a right won earlier.
            Pin state;
            state.reference = kTransportKey;
            state.value.assign(c.begin() + static_cast<long>(at) + 4, c.begin() + static_cast<long>(at) + 12);
            state.minLength = state.maxLength = 8;
            state.verified = command.data == state.value;
            card.StorePin(state);
            return state.verified ? card.Sw().ok : card.Sw().counter;
        }
        at += length;
    }
    return card.Sw().referenceNotFound;
}

// ---- RSA -----------------------------------------------------------------------------------

using Number = std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>;

// The caller owns the number; BN_clear_free wipes it on release, which matters for the private
// parts.
Number Little(const uint8_t* bytes, size_t length)
{
    return Number(BN_lebin2bn(bytes, static_cast<int>(length), nullptr), BN_clear_free);
}

// The record of key number + 1 in a key file, or null.
const uint8_t* FindRecord(const Bytes& file, uint8_t number, size_t* length)
{
    for (size_t at = 0; at + 3 <= file.size();)
    {
        const size_t size = static_cast<size_t>(file[at] << 8 | file[at + 1]);
        // Stops at the zero length that ends the file and at a length running past it; a size of 0
        // would otherwise keep the loop in place.
        if (size < 3 || at + size > file.size())
            return nullptr;
        // The sum is an int, so number 255 looks for 256 and finds nothing instead of wrapping to
        // 0.
        if (file[at + 2] == number + 1)
        {
            *length = size;
            // The pointer leads into the file's own content and holds only until that content is
            // changed or reallocated.
            return file.data() + at;
        }
        at += size;
    }
    return nullptr;
}

// Where the records of a key file end (at its zero length).
size_t UsedPart(const Bytes& file)
{
    // Generate appends at this position. With one 512-bit private record, 3 + 5 * 32 = 163 bytes,
    // the answer is 163; in a file filled to the end it is the file's size, and the room check
    // there fails.
    size_t at = 0;
    while (at + 2 <= file.size())
    {
        const size_t size = static_cast<size_t>(file[at] << 8 | file[at + 1]);
        if (size == 0 || at + size > file.size())
            break;
        at += size;
    }
    return at;
}

// m^d by the CRT parts of a private record; false when the record or the
// block does not fit.
bool Exponentiate(const uint8_t* record, size_t length, const Bytes& block, Bytes* result)
{
    // A 1024-bit key has a record of 323 bytes: (323 - 3) / 5 = 64 bytes a part, so the block must
    // have 128. FindRecord returns no length below 3, so the subtraction cannot wrap.
    const size_t half = (length - 3) / 5;
    if ((length - 3) % 5 != 0 || block.size() != 2 * half)
        return false;
    const uint8_t* part = record + 3;
    Number p = Little(part, half), q = Little(part + half, half), qInv = Little(part + 2 * half, half),
           dp = Little(part + 3 * half, half), dq = Little(part + 4 * half, half),
           m = Little(block.data(), block.size());
    Number m1(BN_new(), BN_clear_free), m2(BN_new(), BN_clear_free), h(BN_new(), BN_clear_free),
        out(BN_new(), BN_clear_free);
    BN_CTX* ctx = BN_CTX_new();
    // Garner's recombination: m1 = m^dp mod p, m2 = m^dq mod q, h = (m1 - m2) * qInv mod p, result
    // m2 + h * q. With p = 5, q = 3, d = 3 and m = 7: m1 = 3, m2 = 1, h = 2 * 2 mod 5 = 4, result
    // 13, which is 7^3 mod 15. BN_mod_sub keeps the difference from going negative.
    bool ok = ctx != nullptr && BN_mod_exp(m1.get(), m.get(), dp.get(), p.get(), ctx) &&
              BN_mod_exp(m2.get(), m.get(), dq.get(), q.get(), ctx) &&
              BN_mod_sub(h.get(), m1.get(), m2.get(), p.get(), ctx) &&
              BN_mod_mul(h.get(), h.get(), qInv.get(), p.get(), ctx) &&
              BN_mul(out.get(), h.get(), q.get(), ctx) && BN_add(out.get(), out.get(), m2.get());
    BN_CTX_free(ctx);
    if (!ok)
        return false;
    result->assign(block.size(), 0);
    // Padded with zeros at the most significant end, so the answer always has the length of the
    // block.
    return BN_bn2lebinpad(out.get(), result->data(), static_cast<int>(result->size())) > 0;
}

ResponseApdu ComputeRsa(const Shared& state, Card& card, const CommandApdu& command)
{
    if (command.p1 != 0x00)
        return card.Sw().wrongP1P2;
    const File* keys = card.Files().CurrentEf();
    if (!Is(keys, kPrivateKeys))
        return card.Sw().conditions;
    if (!card.Allowed(kChv1))
        return card.Sw().securityStatus;
    // The first half is only kept; its length and key number are not looked at until the second
    // comes. Another class 10 command replaces it.
    if ((command.cla & 0xF0) == 0x10)
    {
        state->half = command.data;
        state->halfPending = true;
        return card.Sw().ok;
    }
    Bytes block = command.data;
    if ((command.cla & 0xF0) == 0x00)
    {
        if (!state->halfPending)
            return card.Sw().conditions;
        // The first half goes in front, and since the block is least significant byte first, it
        // holds the low bytes. A 256-byte block needs this because a short command carries at most
        // 255.
        block.insert(block.begin(), state->half.begin(), state->half.end());
    }
    else if ((command.cla & 0xF0) != kOwnClass)
        return card.Sw().claNotSupported;
    // Dropped before the key is looked up, so a failure below uses up the half as well, and so
    // does a complete block in class C0.
    state->halfPending = false;
    state->half.clear();
    size_t length = 0;
    const uint8_t* record = FindRecord(keys->content, command.p2, &length);
    if (record == nullptr)
        return card.Sw().referenceNotFound;
    // The block (least significant byte first) is the big-endian block
    // reversed; so is the answer.
    Bytes result;
    if (!Exponentiate(record, length, block, &result))
        return card.Sw().wrongLength;
    return ResponseApdu(result);
}

// Gives a key number in a fixed width, least significant byte first. A parameter the key does not
// have leaves zeros; OpenSSL allocates the number, so it is freed here.
Bytes Part(const EVP_PKEY* pair, const char* name, size_t width)
{
    BIGNUM* number = nullptr;
    Bytes out(width, 0);
    if (EVP_PKEY_get_bn_param(pair, name, &number) == 1)
        BN_bn2lebinpad(number, out.data(), static_cast<int>(width));
    BN_clear_free(number);
    return out;
}

ResponseApdu Generate(Card& card, const CommandApdu& command)
{
    if ((command.p1 & 0xC0) != 0xC0 || command.data.size() != 4)
        return card.Sw().wrongP1P2;
    if (!card.Allowed(kChv1))
        return card.Sw().securityStatus;
    File* df = card.Files().CurrentDf();
    File* privateKeys = df->Child(kPrivateKeys);
    File* publicKeys = df->Child(kPublicKeys);
    if (privateKeys == nullptr || publicKeys == nullptr)
        return card.Sw().fileNotFound;
    // One byte cannot hold 256, so 00 stands for it: 80 is 128 bytes or 1024 bits, 00 is 2048
    // bits.
    const size_t bytes = command.p2 == 0 ? 256 : command.p2;
    const size_t bits = bytes * 8;
    if (bits != 512 && bits != 768 && bits != 1024 && bits != 2048)
        return card.Sw().wrongP1P2;
    const uint8_t number = command.p1 & 0x0F;
    const size_t privateLength = 3 + 5 * (bytes / 2);
    const size_t publicLength = 7 + bytes;
    const size_t privateAt = UsedPart(privateKeys->content);
    const size_t publicAt = UsedPart(publicKeys->content);
    // Both files are checked before a key is made, so there is never a private record without its
    // public one. For 1024 bits this takes 323 and 135 bytes.
    if (privateAt + privateLength > privateKeys->content.size() ||
        publicAt + publicLength > publicKeys->content.size())
        return card.Sw().notEnoughMemory;

    // The exponent arrives least significant byte first: 01 00 01 00 is 65537.
    Number exponent = Little(command.data.data(), command.data.size());
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* pair = nullptr;
    const bool made = ctx != nullptr && EVP_PKEY_keygen_init(ctx) == 1 &&
                      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, static_cast<int>(bits)) == 1 &&
                      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, exponent.get()) == 1 &&
                      EVP_PKEY_keygen(ctx, &pair) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!made)
        return card.Sw().wrongData;
    const size_t half = bytes / 2;
    Bytes privateRecord{static_cast<uint8_t>(privateLength >> 8), static_cast<uint8_t>(privateLength),
                        static_cast<uint8_t>(number + 1)};
    // The order has to be the one Exponentiate reads: p, q, q^-1 mod p, d mod (p-1), d mod (q-1).
    for (const char* name :
         {OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1,
          OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2})
    {
        const Bytes part = Part(pair, name, half);
        privateRecord.insert(privateRecord.end(), part.begin(), part.end());
    }
    const Bytes modulus = Part(pair, OSSL_PKEY_PARAM_RSA_N, bytes);
    EVP_PKEY_free(pair);
    Bytes publicRecord{static_cast<uint8_t>(publicLength >> 8), static_cast<uint8_t>(publicLength),
                       static_cast<uint8_t>(number + 1)};
    publicRecord.insert(publicRecord.end(), modulus.begin(), modulus.end());
    publicRecord.insert(publicRecord.end(), command.data.begin(), command.data.end());
    // Each record, with the zero length behind it where the file has room.
    auto put = [](File* file, size_t at, const Bytes& record)
    {
        std::copy(record.begin(), record.end(), file->content.begin() + static_cast<long>(at));
        // Clears up to 3 bytes behind the record, so that old content there is not taken for
        // another record. At the end of the file it clears what is left: a 323-byte record at 0 in
        // a 324-byte file leaves one zero byte.
        const size_t end = std::min(file->content.size(), at + record.size() + 3);
        std::fill(file->content.begin() + static_cast<long>(at + record.size()),
                  file->content.begin() + static_cast<long>(end), 0x00);
    };
    put(privateKeys, privateAt, privateRecord);
    put(publicKeys, publicAt, publicRecord);
    return ResponseApdu(modulus);
}

// The class the command belongs to (C0 or F0) and nothing else.
Handler InClass(uint8_t cla, ResponseApdu (*handler)(Card&, const CommandApdu&))
{
    return [cla, handler](Card& card, const CommandApdu& command) -> ResponseApdu
    {
        // Only the high nibble is compared, so C0 to CF all count as class C0.
        if ((command.cla & 0xF0) != cla)
            return card.Sw().claNotSupported;
        return handler(card, command);
    };
}

Handler InClass(uint8_t cla, const Shared& state,
                ResponseApdu (*handler)(const Shared&, Card&, const CommandApdu&))
{
    // The shared pointer is captured by value, so the state lives as long as a handler does, and
    // copies of the personality work on the same state.
    return [cla, state, handler](Card& card, const CommandApdu& command) -> ResponseApdu
    {
        if ((command.cla & 0xF0) != cla)
            return card.Sw().claNotSupported;
        return handler(state, card, command);
    };
}

// The image's files take the card's rules: the private keys, the PIN files
// and the transport keys are never read.
void ProtectSecrets(File& df)
{
    // Goes down through every DF and replaces the rights the image gave. Setting a PIN through its
    // file therefore takes the transport key, while the private keys are updated under CHV 1.
    for (const auto& child : df.Children())
    {
        if (child->IsDf())
            ProtectSecrets(*child);
        else if (child->fid == kPrivateKeys || child->fid == kTransportKeyFile || child->fid == 0x0000 ||
                 child->fid == 0x0100)
        {
            child->readAccess = kNever;
            child->updateAccess = child->fid == kPrivateKeys ? kChv1 : kTransportKey;
        }
    }
}

} // namespace

Personality EgateCard()
{
    // Made anew on each call, so cards from separate calls do not share a listing or a waiting RSA
    // half.
    const Shared state = std::make_shared<State>();
    Personality p;
    p.name = "egate";
    p.atr = FromHex("3B 95 18 40 FF 62 04 01 01 05");
    p.protocol = 0;
    p.cla = kOwnClass;
    p.otherCla = kAdminClass;
    // The halves of COMPUTE RSA come in classes 10 and 00.
    p.isoClassToo = true;
    // ISO 7816-4 uses the 10 bit of the class for command chaining; here ComputeRsa reads it
    // itself as the sign of a first half.
    p.chaining = false;
    p.chainingBit = false;
    p.channelBits = false;
    p.handlers[0xA4] = InClass(kOwnClass, state, Select);
    p.handlers[0xB0] = InClass(kOwnClass, ReadBinary);
    p.handlers[0xD6] = InClass(kOwnClass, UpdateBinary);
    p.handlers[0x20] = InClass(kOwnClass, Verify);
    // Not wrapped in InClass, because COMPUTE RSA takes classes 10 and 00 besides C0 and sorts
    // them itself.
    p.handlers[0x88] = [state](Card& card, const CommandApdu& command)
    { return ComputeRsa(state, card, command); };
    p.handlers[0x24] = InClass(kAdminClass, ChangeChv);
    p.handlers[0x2C] = InClass(kAdminClass, UnblockChv);
    p.handlers[0x2A] = InClass(kAdminClass, VerifyKey);
    p.handlers[0xE0] = InClass(kAdminClass, state, CreateFile);
    p.handlers[0xE4] = InClass(kAdminClass, state, DeleteFile);
    p.handlers[0xA8] = InClass(kAdminClass, state, Directory);
    p.handlers[0x46] = InClass(kAdminClass, Generate);
    return p;
}

std::unique_ptr<Card> MakeEgateCard(const std::string& image, std::string* error)
{
    std::unique_ptr<Card> card = MakeImageCard(EgateCard(), image, "egate/image.txt", error);
    if (card)
    {
        // Has to follow the loading, since it overwrites the rights of files that must already be
        // there.
        ProtectSecrets(card->Files().Mf());
        if (Pin* chv1 = card->FindPin(kChv1); chv1 != nullptr && card->FindPin(kUnblock1) != nullptr)
            chv1->unblockReference = kUnblock1;
    }
    return card;
}

} // namespace cardsim
