// The Buypass personality (see BuypassCard.h).
#include "cardsim/buypass/BuypassCard.h"

#include "cardsim/CardImage.h"
#include "cardsim/IsoCommands.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace cardsim
{
// Named rather than anonymous: the personalities are compiled in batches,
// and their helpers' names are alike.
namespace buypass_card
{

// Simulates a card whose keys live in numbered pockets: a pocket is a key file, a certificate file
// and an entry in the application's pocket table, tied together by the low digit of the file id.
// The entry holds the pocket's state and the role whose PIN guards it, and the handlers for
// writing, key generation and key use consult it. Writing some files has side effects on the table
// and the directory, applied after the data is stored. Challenge, keys and request slots sit in a
// State shared by the handlers, and the unblock command works only after a challenge was issued.
constexpr uint8_t kOwnClass = 0xA0;

// Only the top three bits count, so A0 to BF all pass; B0, with the chaining bit set, is still the
// card's own class, while 00 and 80 are not.
bool OwnClass(const CommandApdu& command)
{
    return (command.cla & 0xE0) == kOwnClass;
}

// Ids 1200 to 120F are key files, one for each pocket from 0 to 15. Null is answered with false,
// so callers may pass the current EF unchecked.
bool IsKeyFile(const File* file)
{
    return file != nullptr && (file->fid & 0xFFF0) == 0x1200;
}

// Same scheme as the key files: 1305 is the certificate of the key in 1205.
bool IsCertificateFile(const File* file)
{
    return file != nullptr && (file->fid & 0xFFF0) == 0x1300;
}

// The file must not be null; the id 1205 gives pocket 5.
uint8_t PocketOf(const File* file)
{
    return static_cast<uint8_t>(file->fid & 0x0F);
}

// The application DF that holds the file (its parent).
File* ApplicationOf(File* file)
{
    return file != nullptr ? file->Parent() : nullptr;
}

// The pocket table's entry of the pocket (null past the table).
uint8_t* PocketEntry(File* application, uint8_t pocket)
{
    File* table = application != nullptr ? application->Child(buypass::kPocketTable) : nullptr;
    // The first byte of the table is the number of pockets; the entries follow it back to back.
    if (table == nullptr || table->content.empty() || pocket >= table->content[0])
        return nullptr;
    const size_t at = 1 + buypass::kEntryLength * pocket;
    // An entry that ends exactly at the end of the table is refused too, because one more byte,
    // the default pocket, has to follow the entries.
    if (at + buypass::kEntryLength >= table->content.size())
        return nullptr;
    // This points into the table's content, so it must not be kept across a resize of that file.
    return table->content.data() + at;
}

// The PIN reference of an access role (1 UPINO ... 16 SOPIN); 0 for none.
uint8_t RoleReference(uint8_t role)
{
    // The role is a single bit: 1 gives 80, 2 gives 81, 4 gives 82, 8 gives 83 and 16 gives 84. A
    // value with several bits, such as 3, matches none and gives 0.
    for (uint8_t bit = 0; bit < 5; ++bit)
        if (role == (1u << bit))
            return static_cast<uint8_t>(0x80 + bit);
    return 0;
}

bool AnyUserPinVerified(Card& card)
{
    // Walks every reference from kUpino to kSoPin and skips those the card has no PIN for, so one
    // verified PIN in that range is enough.
    for (uint8_t reference = buypass::kUpino; reference <= buypass::kSoPin; ++reference)
        if (const Pin* pin = card.FindPin(reference); pin != nullptr && pin->verified)
            return true;
    return false;
}

// The access condition of a pocket's files: its role's PIN.
bool PocketAllowed(Card& card, File* file)
{
    // Byte 3 of the entry is the access role. A pocket without an entry, or whose role names no
    // PIN of the card, is denied. The file must not be null.
    const uint8_t* entry = PocketEntry(ApplicationOf(file), PocketOf(file));
    if (entry == nullptr)
        return false;
    const Pin* pin = card.FindPin(RoleReference(entry[3]));
    return pin != nullptr && pin->verified;
}

Bytes Modulus(const Key& key)
{
    // The duplicate belongs to this function and is freed below. OpenSSL allocates n because it
    // starts as null.
    EVP_PKEY* pair = key.DupPair();
    BIGNUM* n = nullptr;
    Bytes out;
    if (EVP_PKEY_get_bn_param(pair, OSSL_PKEY_PARAM_RSA_N, &n) == 1)
    {
        // BN_num_bytes leaves out leading zeros, so the result is the bare big-endian modulus; it
        // stays empty when the parameter cannot be read.
        out.resize(static_cast<size_t>(BN_num_bytes(n)));
        BN_bn2bin(n, out.data());
    }
    BN_free(n);
    EVP_PKEY_free(pair);
    return out;
}

// What READ BINARY gives of a file: the modulus of a key file, else its
// content.
Bytes Readable(Card& card, const File& file)
{
    if (!IsKeyFile(&file))
        return file.content;
    // Life cycle 01 marks an emptied key file. EmptyWrite does not remove the key from the card,
    // so this mark is what hides it.
    const Key* key = file.lifeCycle == 0x01 ? nullptr : card.FindKey(PocketOf(&file));
    return key != nullptr && key->IsRsa() ? Modulus(*key) : Bytes{};
}

// High byte first: 1203 becomes 12 03. Answer also uses it for file sizes.
Bytes Fid(uint16_t fid)
{
    return {static_cast<uint8_t>(fid >> 8), static_cast<uint8_t>(fid)};
}

// Builds the file information as a 62 template of descriptor (82), size (80) and file id (83). DFs
// and record files report size 0.
Bytes Answer(Card& card, const File& file)
{
    size_t size = 0;
    uint8_t descriptor = 0x38;
    if (!file.IsDf())
    {
        descriptor = file.IsRecord() ? 0x02 : 0x01;
        if (IsKeyFile(&file))
        {
            const size_t modulus = Readable(card, file).size();
            // A key file reports a size derived from its modulus, not what READ BINARY returns:
            // 256 bytes give 256 * 5 / 2 + 2 = 642, sent as 02 82. Without a key it is 0.
            size = modulus != 0 ? modulus * 5 / 2 + 2 : 0;
        }
        else if (!file.IsRecord())
            size = file.content.size();
    }
    return Tlv(0x62, Concat(Concat(Tlv(0x82, {descriptor}), Tlv(0x80, Fid(static_cast<uint16_t>(size)))),
                            Tlv(0x83, Fid(file.fid))));
}

ResponseApdu Select(Card& card, const CommandApdu& command)
{
    const StatusWords& sw = card.Sw();
    FileSystem& files = card.Files();
    if (!OwnClass(command))
    {
        // The MF, an application by name, EF(DIR) by its path from the MF.
        if (command.p1 != 0x00 && command.p1 != 0x04 && command.p1 != 0x08)
            return sw.wrongP1P2;
        // The generic SELECT is asked for no answer, because the common end of this function
        // builds it for both classes.
        CommandApdu quiet = command;
        quiet.p2 = 0x0C;
        const ResponseApdu selected = iso::Select(card, quiet);
        if (selected.sw != sw.ok)
            return selected;
    }
    else
    {
        // The path is a row of 2-byte file ids, so it needs an even, non-zero length.
        if (command.p1 != 0x02 || command.data.empty() || command.data.size() % 2 != 0)
            return command.p1 != 0x02 ? sw.wrongP1P2 : sw.lcInconsistent;
        // The path is tried from the current DF first and from the MF only when that fails, so a
        // file below the current DF wins over one of the same path below the MF.
        File* file = files.FindPath(files.CurrentDf(), command.data);
        if (file == nullptr)
            file = files.FindPath(&files.Mf(), command.data);
        if (file == nullptr)
            return sw.fileNotFound;
        files.Select(file);
    }
    if (command.p2 == 0x0C)
        return sw.ok;
    // With no current EF the selection ended on a DF, which is then described.
    const File* file = files.CurrentEf() != nullptr ? files.CurrentEf() : files.CurrentDf();
    return ResponseApdu(Answer(card, *file));
}

ResponseApdu ReadBinary(Card& card, const CommandApdu& command)
{
    const StatusWords& sw = card.Sw();
    if (!OwnClass(command))
        return sw.claNotSupported;
    // Works on the file SELECT left current; record files are left to READ RECORD.
    File* ef = card.Files().CurrentEf();
    if (ef == nullptr || ef->IsRecord())
        return sw.noCurrentEf;
    if (!card.Allowed(ef->readAccess))
        return sw.securityStatus;
    if (!command.data.empty() || !command.hasLe)
        return sw.wrongLength;
    // Key files yield their modulus here. An emptied one yields nothing, so even offset 0 is
    // refused below.
    const Bytes data = Readable(card, *ef);
    const size_t offset = static_cast<size_t>(command.p1) << 8 | command.p2;
    if (offset >= data.size())
        return sw.wrongP1P2;
    // A read past the end is shortened: 100 bytes asked at offset 200 of a 256-byte modulus return
    // 56.
    const size_t n = std::min(command.ne, data.size() - offset);
    const auto begin = data.begin() + static_cast<long>(offset);
    return ResponseApdu(Bytes(begin, begin + static_cast<long>(n)));
}

// What the card does when a file of the application was written.
void AfterWrite(Card& card, File* file)
{
    File* application = ApplicationOf(file);
    if (application == nullptr)
        return;
    if ((file->fid & 0xFFF0) == 0x1410)
    {
        // The directory record of one pocket, copied into the list of all.
        File* all = application->Child(buypass::kPocketDirectory);
        // Records have a fixed length, so the pocket number gives the place: pocket 2 starts at
        // twice kRecordLength.
        const size_t at = buypass::kRecordLength * PocketOf(file);
        if (all != nullptr)
        {
            // The list grows as needed, with zeros for the pockets skipped.
            if (all->content.size() < at + buypass::kRecordLength)
                all->content.resize(at + buypass::kRecordLength, 0x00);
            // The copy is padded or cut to the fixed length, so it cannot run into the next
            // pocket's record.
            Bytes record = file->content;
            record.resize(buypass::kRecordLength, 0x00);
            std::copy(record.begin(), record.end(), all->content.begin() + static_cast<long>(at));
        }
    }
    else if (file->fid == buypass::kDefaultPocket && !file->content.empty())
    {
        File* table = application->Child(buypass::kPocketTable);
        // The default pocket is the last byte of the pocket table, after all entries.
        if (table != nullptr && !table->content.empty())
            table->content.back() = file->content[0];
    }
    else if (file->fid == buypass::kPocketCommand && file->content.size() >= 2)
    {
        // The command file holds an operation and a pocket number. Writing 05 03 moves pocket 3 to
        // state 4 if its key exists; writing 00 03 moves it to state 5, which also needs a
        // non-empty certificate in 1303.
        uint8_t* entry = PocketEntry(application, file->content[1]);
        File* certificate = application->Child(static_cast<uint16_t>(0x1300 | file->content[1]));
        if (entry == nullptr)
            return;
        if (file->content[0] == 0x05 && card.FindKey(file->content[1]) != nullptr)
            entry[0] = 4;
        else if (file->content[0] == 0x00 && certificate != nullptr && !certificate->content.empty() &&
                 card.FindKey(file->content[1]) != nullptr)
            entry[0] = 5;
    }
}

// An empty write of a pocket file: the pocket emptied or its certificate
// removed.
ResponseApdu EmptyWrite(Card& card, File* file)
{
    const StatusWords& sw = card.Sw();
    // Other files cannot be emptied this way.
    if (!IsKeyFile(file) && !IsCertificateFile(file))
        return sw.conditions;
    if (!PocketAllowed(card, file))
        return sw.securityStatus;
    File* application = ApplicationOf(file);
    // PocketAllowed has already found this entry through the same application, so neither pointer
    // is null here.
    uint8_t* entry = PocketEntry(application, PocketOf(file));
    if (IsKeyFile(file))
    {
        // Emptying the key file takes the certificate with it, and state 0 then lets Generate fill
        // the pocket again.
        if (File* certificate = application->Child(static_cast<uint16_t>(0x1300 | PocketOf(file))))
            certificate->content.clear();
        entry[0] = 0;
        // The key file holds no key until the next generation.
        file->lifeCycle = 0x01;
        return sw.ok;
    }
    file->content.clear();
    // Without its certificate a pocket in state 5 falls back to 4, where the key remains usable;
    // other states stay as they are.
    if (entry[0] == 5)
        entry[0] = 4;
    return sw.ok;
}

ResponseApdu UpdateBinary(Card& card, const CommandApdu& command)
{
    const StatusWords& sw = card.Sw();
    if (!OwnClass(command))
        return sw.claNotSupported;
    File* ef = card.Files().CurrentEf();
    if (ef == nullptr || ef->IsRecord())
        return sw.noCurrentEf;
    // This has to come before the refusal of key files, which accept nothing but an empty write.
    if (command.data.empty())
        return EmptyWrite(card, ef);
    const bool pocketFile = IsKeyFile(ef) || IsCertificateFile(ef);
    if (IsKeyFile(ef))
        return sw.conditions;
    // Key files are gone by now, so a pocket file here is a certificate, guarded by its pocket's
    // own PIN. For other files one verified PIN is enough.
    if (pocketFile ? !PocketAllowed(card, ef) : !AnyUserPinVerified(card))
        return sw.securityStatus;
    const size_t offset = static_cast<size_t>(command.p1) << 8 | command.p2;
    // Writing may start at the very end but leave no gap: a 10-byte file takes 4 bytes at offset 8
    // and grows to 12, while offset 11 is refused.
    if (offset > ef->content.size())
        return sw.wrongP1P2;
    if (offset + command.data.size() > ef->content.size())
        ef->content.resize(offset + command.data.size(), 0x00);
    std::copy(command.data.begin(), command.data.end(), ef->content.begin() + static_cast<long>(offset));
    AfterWrite(card, ef);
    return sw.ok;
}

// The key of the selected key file when its pocket's PIN allows its use.
uint16_t UsableKey(Card& card, Key** out)
{
    File* ef = card.Files().CurrentEf();
    if (!IsKeyFile(ef))
        return card.Sw().noCurrentEf;
    // The key may still be in the card's store after its pocket was emptied, so the life cycle is
    // checked before the lookup.
    if (ef->lifeCycle == 0x01)
        return card.Sw().referenceNotFound;
    Key* key = card.FindKey(PocketOf(ef));
    if (key == nullptr || !key->IsRsa())
        return card.Sw().referenceNotFound;
    if (!PocketAllowed(card, ef))
        return card.Sw().securityStatus;
    *out = key;
    return 0;
}

ResponseApdu SecurityOperation(Card& card, const CommandApdu& command)
{
    const StatusWords& sw = card.Sw();
    if (!OwnClass(command))
        return sw.claNotSupported;
    // P1 P2 9E 9A signs and 80 84 deciphers; both use the key of the currently selected key file.
    const bool sign = command.p1 == 0x9E && command.p2 == 0x9A;
    const bool decipher = command.p1 == 0x80 && command.p2 == 0x84;
    if (!sign && !decipher)
        return sw.wrongP1P2;
    Key* key = nullptr;
    if (const uint16_t refused = UsableKey(card, &key))
        return refused;
    // Both operations are raw RSA: the host does the padding and sends a full block, 256 bytes for
    // a 2048-bit key.
    if (command.data.size() != key->Size())
        return sw.wrongLength;
    Bytes out;
    const bool done = sign ? key->Sign(Mechanism::RsaRaw, "", command.data, out)
                           : key->Decipher(Mechanism::RsaRaw, "", command.data, out);
    if (!done)
        return sw.wrongData;
    return ResponseApdu(out);
}

// Takes the pocket from P2 and looks in the current DF, so the application must be selected but
// its key file need not be.
ResponseApdu Generate(Card& card, const CommandApdu& command)
{
    const StatusWords& sw = card.Sw();
    if (!OwnClass(command))
        return sw.claNotSupported;
    File* application = card.Files().CurrentDf();
    const uint8_t pocket = command.p2;
    uint8_t* entry = PocketEntry(application, pocket);
    File* keyFile =
        application != nullptr ? application->Child(static_cast<uint16_t>(0x1200 | pocket)) : nullptr;
    if (entry == nullptr || keyFile == nullptr)
        return sw.referenceNotFound;
    if (!PocketAllowed(card, keyFile))
        return sw.securityStatus;
    // States 0 and 1 may be generated into, so a fresh key can be replaced. From state 4 on the
    // pocket must first be emptied by an empty write to its key file.
    if (entry[0] > 1)
        return sw.conditions;
    // P1 is the modulus length in bytes, with 00 for 256: 80 gives 1024 bits and 00 gives 2048.
    // Lengths below 128 are refused.
    const int bytes = command.p1 == 0x00 ? 256 : command.p1;
    if (bytes < 128)
        return sw.wrongP1P2;
    // The pocket number becomes the key's reference, which is how the other handlers find it, and
    // the pocket's role supplies its PIN.
    std::unique_ptr<Key> key =
        Key::GenerateRsa(pocket, bytes * 8, kUsageSign | kUsageDecipher, RoleReference(entry[3]));
    if (!key)
        return sw.wrongP1P2;
    card.StoreKey(std::move(key));
    // Life cycle and state change only after the key is stored, so a failed generation leaves the
    // pocket as it was.
    keyFile->lifeCycle = 0x05;
    entry[0] = 1;
    return sw.ok;
}

// VERIFY; in the second application P2 80 is the BID PIN and 90 the PUK.
ResponseApdu Verify(Card& card, const CommandApdu& command)
{
    const File* df = card.Files().CurrentDf();
    if (OwnClass(command))
        return iso::Verify(card, command);
    if (df == nullptr || df->fid != buypass::kBidFid || (command.p2 != 0x80 && command.p2 != 0x90))
        return card.Sw().referenceNotFound;
    // Outside the own class, P2 80 means another PIN than reference 80 does within it, so it is
    // translated before the generic VERIFY sees it.
    CommandApdu mapped = command;
    mapped.p2 = command.p2 == 0x80 ? buypass::kBidPin : buypass::kPuk;
    return iso::Verify(card, mapped);
}

ResponseApdu SetBidPin(Card& card, const CommandApdu& command)
{
    const StatusWords& sw = card.Sw();
    const File* df = card.Files().CurrentDf();
    if (command.p1 != 0x9A || command.p2 != 0x00)
        return sw.wrongP1P2;
    if (df == nullptr || df->fid != buypass::kBidFid)
        return sw.conditions;
    const Pin* bid = card.FindPin(buypass::kBidPin);
    const Pin* puk = card.FindPin(buypass::kPuk);
    // Either the old BID PIN or the PUK must have been verified.
    if (bid == nullptr || puk == nullptr || !(bid->verified || puk->verified))
        return sw.securityStatus;
    // Works on a copy, so a refused value leaves the stored PIN unchanged.
    Pin changed = *bid;
    if (!changed.Acceptable(command.data))
        return sw.wrongData;
    changed.value = command.data;
    changed.tries = changed.maxTries;
    // The new PIN must be verified before it grants anything.
    changed.verified = false;
    card.StorePin(changed);
    return sw.ok;
}

// A0 34: the answer to the last challenge and UPINO's new value.
Handler UnblockByAnswer(const std::shared_ptr<buypass::State>& state)
{
    return [state](Card& card, const CommandApdu& command) -> ResponseApdu
    {
        const StatusWords& sw = card.Sw();
        if (!OwnClass(command))
            return sw.claNotSupported;
        if (command.p1 != 0x00 || command.p2 != 0x00)
            return sw.wrongP1P2;
        // Needs a challenge from command 30 that has not been used yet.
        if (state->challenge.empty())
            return sw.conditions;
        const Bytes expected = buypass::ChallengeAnswer(state->unblockKey, state->challenge);
        // Dropped before the comparison, so each challenge allows one try: a wrong answer or an
        // unacceptable new PIN calls for a fresh one.
        state->challenge.clear();
        // The data must be longer than the answer, which leaves at least one byte of PIN and keeps
        // the comparison within the data. An 8-byte challenge has an 8-byte answer, so 12 bytes
        // carry a 4-digit PIN.
        if (command.data.size() <= expected.size() ||
            !std::equal(expected.begin(), expected.end(), command.data.begin()))
            return sw.securityStatus;
        const Pin* upino = card.FindPin(buypass::kUpino);
        if (upino == nullptr)
            return sw.referenceNotFound;
        Pin changed = *upino;
        const Bytes value(command.data.begin() + static_cast<long>(expected.size()), command.data.end());
        if (!changed.Acceptable(value))
            return sw.wrongData;
        changed.value = value;
        changed.tries = changed.maxTries;
        changed.verified = false;
        card.StorePin(changed);
        return sw.ok;
    };
}

// Puts the class check in front of the generic handlers that are used unchanged.
Handler OwnClassOnly(ResponseApdu (*handler)(Card&, const CommandApdu&))
{
    return [handler](Card& card, const CommandApdu& command) -> ResponseApdu
    {
        if (!OwnClass(command))
            return card.Sw().claNotSupported;
        return handler(card, command);
    };
}

} // namespace buypass_card

namespace buypass_card
{
// 3DES of the data under a 24-byte key: ECB unpadded or CBC with a zero IV
// and padding.
Bytes Des3(const Bytes& key, const Bytes& data, bool cbc)
{
    // Leaves room for the padding block: 8 bytes in CBC mode give 16, while 8 bytes in ECB mode
    // stay 8.
    Bytes out(data.size() + 16);
    int length = 0;
    int last = 0;
    const uint8_t iv[8] = {};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // The key length is tested first because OpenSSL reads 24 bytes from the pointer whatever the
    // vector holds.
    const bool done =
        key.size() == 24 &&
        EVP_EncryptInit_ex(ctx, cbc ? EVP_des_ede3_cbc() : EVP_des_ede3_ecb(), nullptr, key.data(), iv) ==
            1 &&
        EVP_CIPHER_CTX_set_padding(ctx, cbc ? 1 : 0) == 1 &&
        EVP_EncryptUpdate(ctx, out.data(), &length, data.data(), static_cast<int>(data.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx, out.data() + length, &last) == 1;
    EVP_CIPHER_CTX_free(ctx);
    // Failure is reported as an empty result, for instance when unpadded data is not a multiple of
    // 8 bytes.
    out.resize(done ? static_cast<size_t>(length + last) : 0);
    return out;
}
} // namespace buypass_card

Bytes buypass::ChallengeAnswer(const Bytes& key, const Bytes& challenge)
{
    return buypass_card::Des3(key, challenge, false);
}

Bytes buypass::Encrypt3Des(const Bytes& key, const Bytes& data)
{
    return buypass_card::Des3(key, data, true);
}

BuypassPersonality BuypassCard()
{
    // The handlers share this object through copies of the pointer, so cards made from one
    // returned personality share challenge and request slots too.
    auto state = std::make_shared<buypass::State>();
    state->unblockKey = FromHex("01 23 45 67 89 AB CD EF FE DC BA 98 76 54 32 10 0F 1E 2D 3C 4B 5A 69 78");
    state->encryptionKey = FromHex("10 32 54 76 98 BA DC FE EF CD AB 89 67 45 23 01 F0 E1 D2 C3 B4 A5 96 87");
    state->serial = Concat(FromHex("42 50 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D"),
                           Bytes{'B', 'P', '1', '2', '3', '4', '5', '6'});
    // The state goes out with the personality, giving the caller the same object the handlers use.
    BuypassPersonality out{Personality(), state};
    Personality& p = out.personality;
    p.name = "buypass";
    p.atr = FromHex(buypass::kAtr);
    p.protocol = 1;
    p.cla = buypass_card::kOwnClass;
    p.isoClassToo = true;
    p.otherCla = 0x80;
    // Command chaining carries the 256-byte blocks of 2048-bit keys.
    p.chaining = true;
    p.sw.endOfFile = 0x9000;
    p.handlers[0xA4] = buypass_card::Select;
    p.handlers[0xB0] = buypass_card::ReadBinary;
    p.handlers[0xD0] = buypass_card::UpdateBinary;
    p.handlers[0xB2] = [](Card& card, const CommandApdu& command) -> ResponseApdu
    {
        // Records are read with a class outside the card's own, the reverse of READ BINARY.
        if (buypass_card::OwnClass(command))
            return card.Sw().claNotSupported;
        // Without Le the record waits for GET RESPONSE (61xx).
        CommandApdu asked = command;
        if (!asked.hasLe)
        {
            asked.hasLe = true;
            asked.ne = 256;
        }
        return iso::ReadRecord(card, asked);
    };
    p.handlers[0x20] = buypass_card::Verify;
    p.handlers[0x24] = buypass_card::OwnClassOnly(iso::ChangeReferenceData);
    p.handlers[0x2C] = buypass_card::OwnClassOnly(iso::ResetRetryCounter);
    p.handlers[0x2A] = buypass_card::SecurityOperation;
    p.handlers[0x46] = buypass_card::Generate;
    p.handlers[0x30] = [state](Card& card, const CommandApdu& command) -> ResponseApdu
    {
        if (!buypass_card::OwnClass(command))
            return card.Sw().claNotSupported;
        if (command.p1 != 0x00 || command.p2 != 0x00)
            return card.Sw().wrongP1P2;
        // Eight bytes are one DES block, as the unpadded answer needs. A new challenge replaces
        // the one before it.
        state->challenge.assign(8, 0x00);
        RAND_bytes(state->challenge.data(), static_cast<int>(state->challenge.size()));
        return ResponseApdu(state->challenge);
    };
    p.handlers[0x34] = buypass_card::UnblockByAnswer(state);
    p.handlers[0x4A] = [state](Card& card, const CommandApdu& command) -> ResponseApdu
    {
        if (!buypass_card::OwnClass(command))
            return card.Sw().claNotSupported;
        if (command.p1 != 0x00 || command.p2 != 0x00)
            return card.Sw().wrongP1P2;
        if (!buypass_card::AnyUserPinVerified(card))
            return card.Sw().securityStatus;
        // An empty result stands for a failed encryption and becomes an error word.
        const Bytes out = buypass::Encrypt3Des(state->encryptionKey, command.data);
        return out.empty() ? ResponseApdu(card.Sw().wrongData) : ResponseApdu(out);
    };
    p.handlers[0x50] = [state](Card& card, const CommandApdu& command) -> ResponseApdu
    {
        if (!buypass_card::OwnClass(command))
            return card.Sw().claNotSupported;
        File* application = BuypassApplication(card);
        File* status = application != nullptr ? application->Child(buypass::kCardStatus) : nullptr;
        // P1 picks one of four request slots, each with its own bit in the first byte of the
        // status file.
        if (command.p1 >= 4 || status == nullptr || status->content.empty())
            return card.Sw().wrongP1P2;
        if (!buypass_card::AnyUserPinVerified(card))
            return card.Sw().securityStatus;
        // P2 below F0 comes with exactly 8 bytes of data; from F0 up it comes with none.
        if (command.p2 < 0xF0 ? command.data.size() != 8 : !command.data.empty())
            return card.Sw().wrongLength;
        const uint8_t bit = static_cast<uint8_t>(1u << command.p1);
        // P2 FF withdraws the request: slot and status bit are cleared together, so the file keeps
        // matching the slots.
        if (command.p2 == 0xFF)
        {
            state->requests[command.p1].clear();
            status->content[0] = static_cast<uint8_t>(status->content[0] & ~bit);
            return card.Sw().ok;
        }
        // A slot holds 9 bytes, P2 and then the data, with zeros where there was none. P1 02 with
        // P2 10 and 8 bytes stores 10 and those bytes, and sets bit 04 in the status file.
        Bytes entry{command.p2};
        entry.insert(entry.end(), command.data.begin(), command.data.end());
        entry.resize(9, 0x00);
        state->requests[command.p1] = entry;
        status->content[0] = static_cast<uint8_t>(status->content[0] | bit);
        return card.Sw().ok;
    };
    p.handlers[0x52] = [state](Card& card, const CommandApdu& command) -> ResponseApdu
    {
        if (!buypass_card::OwnClass(command))
            return card.Sw().claNotSupported;
        if (command.p1 >= 4 || command.p2 != 0x00)
            return card.Sw().wrongP1P2;
        // An empty slot means no request. Reading one leaves it in place, and no PIN is asked for.
        if (state->requests[command.p1].empty())
            return card.Sw().referenceNotFound;
        return ResponseApdu(state->requests[command.p1]);
    };
    p.otherClassHandlers[0x00] = [state](Card& card, const CommandApdu& command) -> ResponseApdu
    {
        if (command.p1 != 0x00 || command.p2 != 0x00)
            return card.Sw().wrongP1P2;
        return ResponseApdu(state->serial);
    };
    p.otherClassHandlers[0xD0] = buypass_card::SetBidPin;
    return out;
}

std::unique_ptr<Card> MakeBuypassCard(const BuypassPersonality& personality, const std::string& image,
                                      std::string* error)
{
    auto card = std::make_unique<Card>(personality.personality);
    File& mf = card->Files().Mf();
    // EF(DIR): one record naming the application, with its label.
    const Bytes aid = FromHex(buypass::kAid);
    const std::string label = "Buypass Test";
    mf.AddRecords(0x2F00, FileKind::LinearVariable, 64,
                  {Tlv(0x61, Concat(Tlv(0x4F, aid), Tlv(0x50, Bytes(label.begin(), label.end()))))});
    mf.AddDf(buypass::kBidFid, FromHex(buypass::kBidAid));
    const uint8_t references[] = {buypass::kUpino, buypass::kUpinc, buypass::kBidPin, buypass::kSoPin};
    // All four PINs name the PUK as the one that unblocks them.
    for (const uint8_t reference : references)
        card->AddPin(reference, buypass::kPinValue, 3, 8, 0xFF).unblockReference = buypass::kPuk;
    card->AddPin(buypass::kPuk, buypass::kPukValue, 3, 8, 0xFF);
    std::string reason;
    // The image is loaded last, on top of the directory file, BID application and PINs made above.
    // An empty name skips it; a failed load discards the whole card.
    if (!image.empty() && !LoadCardImage(*card, TestDataPath(image), &reason))
    {
        if (error != nullptr)
            *error = reason;
        return nullptr;
    }
    return card;
}

// MakeBuypassCard does not create this DF itself, so callers must be ready for null.
File* BuypassApplication(Card& card)
{
    return card.Files().Mf().Child(buypass::kApplicationFid);
}

} // namespace cardsim
