/*
 * Simulates CardOS 4.3 and 5.0 smart cards by filling a Personality with one handler per INS byte,
 * some written here and some taken from the ISO set. The handlers and the secure-messaging hook
 * share one State through a shared pointer, which holds the start key, the free memory, the
 * key-generation parts and the flags for a missing MF or a factory card. Commands of class 84 are
 * unwrapped with keys derived from the start key before their handler works on plain data. A
 * factory card must go through CHANGE REFERENCE DATA, then FORMAT, before files can be created,
 * and key generation needs its five parts stored by PUT DATA first.
 */
#include "cardsim/cardos/CardOsCard.h"

#include "cardsim/Card.h"
#include "cardsim/IsoCommands.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <memory>

namespace cardsim
{
namespace
{

using StatePtr = std::shared_ptr<cardos::State>;

constexpr uint16_t kSmIncorrect = 0x6988; // secure-messaging data objects incorrect
constexpr uint16_t kObjectExists = 0x6981;

// The terminating zero is left out, so a 16-character literal gives exactly the 16 bytes needed
// for a key or an AES block.
Bytes Text(const char* text)
{
    return Bytes(text, text + std::char_traits<char>::length(text));
}

// CBC encryption or decryption without padding; triple DES under a 16- or
// 24-byte key (block 8), else AES (block 16).
Bytes Cbc(bool des, const Bytes& key, const Bytes& iv, const Bytes& in, bool encrypt)
{
    // The key length alone picks the variant: 24 bytes means three-key triple DES or AES-192, 32
    // bytes AES-256, and any other length falls to two-key triple DES or AES-128. A 16-byte start
    // key therefore works for both card versions.
    const EVP_CIPHER* cipher = des ? (key.size() == 24 ? EVP_des_ede3_cbc() : EVP_des_ede_cbc())
                                   : (key.size() == 32   ? EVP_aes_256_cbc()
                                      : key.size() == 24 ? EVP_aes_192_cbc()
                                                         : EVP_aes_128_cbc());
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    Bytes out(in.size() + 32);
    int length = 0;
    int tail = 0;
    EVP_CipherInit_ex(context, cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0);
    // With padding off, OpenSSL only completes whole blocks, so callers must pass a multiple of 8
    // bytes for DES or 16 for AES. Padding is added and removed by Wrap and Unwrap, since the
    // card's 80 00.. form differs from OpenSSL's own.
    EVP_CIPHER_CTX_set_padding(context, 0);
    EVP_CipherUpdate(context, out.data(), &length, in.data(), static_cast<int>(in.size()));
    EVP_CipherFinal_ex(context, out.data() + length, &tail);
    EVP_CIPHER_CTX_free(context);
    out.resize(static_cast<size_t>(length + tail));
    return out;
}

// E_K(0) is used twice on version 5: as the IV of each wrapped command and as the IV in the
// derivation of the encryption key.
Bytes AesEncryptZeros(const Bytes& key)
{
    return Cbc(false, key, Bytes(16, 0), Bytes(16, 0), true);
}

// The MAC of a command: INS P1 P2, the length of data and MAC, the data.
Bytes CommandMac(int version, const Bytes& macKey, uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data)
{
    // The header bytes are part of the input, so data wrapped for one INS P1 P2 is refused under
    // another. The length counts the 8 MAC bytes but not the padding that is added later.
    Bytes input = {ins, p1, p2, static_cast<uint8_t>(data.size() + 8)};
    input.insert(input.end(), data.begin(), data.end());
    if (version == 5)
    {
        const Bytes mac = AesCmac(macKey, input);
        return Bytes(mac.begin(), mac.begin() + 8);
    }
    // Zero bytes fill the last DES block: 5 data bytes make 9 bytes of input, which grow to 16.
    // The MAC is the last cipher block, which depends on all the blocks before it through the
    // chaining.
    input.resize((input.size() + 7) / 8 * 8, 0x00);
    const Bytes cipher = Cbc(true, macKey, Bytes(8, 0), input, true);
    return Bytes(cipher.end() - 8, cipher.end());
}

// No IV travels with a command. Both sides compute it from the key and the version, so Wrap and
// Unwrap must both take it from here.
Bytes EncryptionIv(int version, const Bytes& encryptionKey)
{
    return version == 5 ? AesEncryptZeros(encryptionKey) : Bytes(8, 0);
}

// Checks and unwraps a command of class 84 while a start key is in force;
// a factory card has no key and takes the data as sent.
uint16_t Unwrap(Card&, CommandApdu& command, cardos::State& state)
{
    // Returning 0 lets the command go on. A factory card must accept plain data here, or the
    // CHANGE REFERENCE DATA that installs its first start key could never get through.
    if (state.factoryKey)
        return 0;
    const size_t block = state.version == 5 ? 16 : 8;
    // Decryption works on whole blocks only, and an empty field cannot hold a MAC, so both are
    // refused before any key is derived.
    if (command.data.empty() || command.data.size() % block != 0)
    {
        ++state.refusedSecured;
        return kSmIncorrect;
    }
    Bytes macKey, encryptionKey;
    // The keys are derived anew for each command, so a start key changed by one command is in
    // force for the next without further steps.
    cardos::SessionKeys(state.version, state.startKey, macKey, encryptionKey);
    Bytes plain = Cbc(state.version != 5, encryptionKey, EncryptionIv(state.version, encryptionKey),
                      command.data, false);
    // Going back over the zeros finds the 80 marker. The marker is what keeps zeros at the end of
    // the MAC from being taken for padding.
    size_t end = plain.size();
    while (end > 0 && plain[end - 1] == 0x00)
        --end;
    // At least 9 bytes must remain, 8 of MAC and the marker, and the zeros must be fewer than one
    // block. On version 4, 2 data bytes give 2 + 8 + 1 = 11, padded to 16: end is 11, 5 zeros were
    // dropped, and the length below comes to 2.
    if (end < 9 || plain[end - 1] != 0x80 || plain.size() - end >= block)
    {
        ++state.refusedSecured;
        return kSmIncorrect;
    }
    const size_t length = end - 1 - 8;
    const Bytes data(plain.begin(), plain.begin() + static_cast<long>(length));
    const Bytes mac(plain.begin() + static_cast<long>(length), plain.begin() + static_cast<long>(length) + 8);
    if (mac != CommandMac(state.version, macKey, command.ins, command.p1, command.p2, data))
    {
        ++state.refusedSecured;
        return kSmIncorrect;
    }
    // The handler sees the plain data only after the MAC has matched. On each refusal above, the
    // command keeps its encrypted data and only the counter of refused commands moves.
    command.data = data;
    ++state.securedCommands;
    return 0;
}

// Bits 04 and 08 of the class byte mark secure messaging, so 84 passes while 00 and 80 do not.
bool Secured(const CommandApdu& command)
{
    return (command.cla & 0x0C) != 0;
}

// The access rule of an access byte: 00 always, FF never, else the
// reference, below a DF that of the DF's own object.
uint8_t AccessRule(const FileSystem& files, uint8_t value)
{
    if (value == 0x00)
        return kAlways;
    if (value == 0xFF)
        return kNever;
    // Objects below a DF carry bit 80 in their reference, as PUT DATA sets it when it stores a
    // PIN. Access byte 01 means reference 01 in the MF and 81 in a DF, so the DF must be current
    // when the rule is made.
    return files.CurrentDf()->Parent() != nullptr ? static_cast<uint8_t>(value | 0x80) : value;
}

// The objects of a constructed value: tag (one byte) and value.
std::map<uint8_t, Bytes> Objects(const Bytes& data, size_t from)
{
    // Tags and lengths are one byte each. An object that runs past the end stops the scan and is
    // dropped, while those before it are kept; when a tag comes twice, the later value wins.
    std::map<uint8_t, Bytes> objects;
    size_t at = from;
    while (at + 2 <= data.size())
    {
        const uint8_t tag = data[at];
        const size_t length = data[at + 1];
        if (at + 2 + length > data.size())
            break;
        objects[tag] = Bytes(data.begin() + static_cast<long>(at + 2),
                             data.begin() + static_cast<long>(at + 2 + length));
        at += 2 + length;
    }
    return objects;
}

// Reads the bytes as a big-endian number: 01 00 gives 256, and an empty value gives 0.
size_t Number(const Bytes& bytes)
{
    size_t value = 0;
    for (uint8_t byte : bytes)
        value = value << 8 | byte;
    return value;
}

// VERIFY: the data field is compared byte for byte with the PIN object's
// value as it was personalised; a block of another length is a wrong PIN
// like any other (the card neither pads nor cuts what it is sent).  The
// forms without data (the retry counter, P1 FF) are ISO's.
ResponseApdu VerifyPin(Card& card, const CommandApdu& command)
{
    const StatusWords& sw = card.Sw();
    if (command.p1 != 0x00 || command.data.empty())
        return iso::Verify(card, command);
    Pin* pin = card.FindPin(command.p2);
    if (!pin)
        return sw.referenceNotFound;
    // This test comes before the comparison, so a blocked PIN stays blocked even when the right
    // value is sent.
    if (pin->tries <= 0)
        return sw.blocked;
    if (command.data == pin->value)
    {
        pin->tries = pin->maxTries;
        pin->verified = true;
        return sw.ok;
    }
    // The low bits of the answer carry the tries left after this one. The last wrong try answers
    // with 0 left, and only the next attempt is answered as blocked. A wrong value also takes away
    // a verification gained earlier.
    --pin->tries;
    pin->verified = false;
    return static_cast<uint16_t>(sw.counter | pin->tries);
}

// CHANGE REFERENCE DATA: of class 84 the start key, else a PIN.
ResponseApdu ChangeReference(Card& card, const CommandApdu& command, cardos::State& state)
{
    if (!Secured(command))
        return iso::ChangeReferenceData(card, command);
    const StatusWords& sw = card.Sw();
    if (command.p1 != 0x00 || command.p2 != 0x00)
        return sw.wrongP1P2;
    if (state.factoryKey)
    {
        // The first change on a factory card only proves knowledge of the factory data. The start
        // key then becomes the version's default rather than anything from the command, and from
        // the next command on, class 84 data must be wrapped with it.
        if (command.data != cardos::FactoryData(state.version))
            return sw.securityStatus;
        state.factoryKey = false;
        state.startKey = cardos::DefaultStartKey(state.version);
        return sw.ok;
    }
    // The length is fixed at 16 because the key serves as a two-key triple DES key on version 4
    // and as an AES-128 key on version 5. The command itself came wrapped under the old key.
    if (command.data.size() != 16)
        return sw.wrongLength;
    state.startKey = command.data;
    return sw.ok;
}

// FORMAT: a fresh MF from the control parameters.
ResponseApdu Format(Card& card, const CommandApdu& command, cardos::State& state)
{
    const StatusWords& sw = card.Sw();
    // The start key must be in force, so a factory card has to pass through CHANGE REFERENCE DATA
    // before it can be formatted.
    if (!Secured(command) || state.factoryKey)
        return sw.securityStatus;
    if (command.p1 != 0x00 || command.p2 != 0x01)
        return sw.wrongP1P2;
    if (command.data.size() < 2 || command.data[0] != 0x62)
        return sw.wrongData;
    FileSystem& files = card.Files();
    // Children are removed from the front until none is left, because each removal changes the
    // list and would upset a loop over it.
    while (!files.Mf().Children().empty())
        files.Mf().RemoveChild(files.Mf().Children().front()->fid);
    card.ClearObjects();
    state.mfPresent = true;
    files.ResetSelection();
    return sw.ok;
}

// ERASE: the MF and everything on it.
ResponseApdu Erase(Card& card, const CommandApdu& command, cardos::State& state)
{
    const StatusWords& sw = card.Sw();
    if (!Secured(command) || state.factoryKey)
        return sw.securityStatus;
    if (!state.mfPresent)
        return sw.fileNotFound;
    FileSystem& files = card.Files();
    // The selection goes back first, so that it does not point into files that are about to be
    // removed.
    files.ResetSelection();
    while (!files.Mf().Children().empty())
        files.Mf().RemoveChild(files.Mf().Children().front()->fid);
    card.ClearObjects();
    state.generationObjects.clear();
    // From here on SELECT and CREATE FILE answer file not found until FORMAT sets the flag again.
    // The start key is kept, so that FORMAT can still be sent wrapped.
    state.mfPresent = false;
    return sw.ok;
}

ResponseApdu CreateFile(Card& card, const CommandApdu& command, cardos::State& state)
{
    const StatusWords& sw = card.Sw();
    if (!state.mfPresent)
        return sw.fileNotFound;
    if (command.p1 != 0x00 || command.p2 != 0x00)
        return sw.wrongP1P2;
    // The one-byte length must cover the rest of the data exactly. In 62 0B 82 01 01 83 02 50 01
    // 80 02 01 00 the length 0B plus 2 gives the 13 bytes sent; it asks for an EF 5001 of 256
    // bytes.
    if (command.data.size() < 2 || command.data[0] != 0x62 || command.data[1] + 2u != command.data.size())
        return sw.wrongData;
    const std::map<uint8_t, Bytes> fcp = Objects(command.data, 2);
    if (!fcp.count(0x83) || fcp.at(0x83).size() != 2)
        return sw.wrongData;
    const uint16_t fid = static_cast<uint16_t>(Number(fcp.at(0x83)));
    // Descriptor 38 makes a DF. When there is no descriptor, the lack of a size object is taken as
    // the sign of a DF.
    const bool isDf = fcp.count(0x82) ? fcp.at(0x82) == Bytes{0x38} : !fcp.count(0x80);
    FileSystem& files = card.Files();
    File* df = files.CurrentDf();
    // The id must be free in the current DF only, so the same id may occur in another DF. 3F00 is
    // refused everywhere, as it names the MF.
    if (df->Child(fid) != nullptr || fid == 0x3F00)
        return kObjectExists;
    const Bytes access = fcp.count(0x86) ? fcp.at(0x86) : Bytes{};
    if (isDf)
    {
        File& created = df->AddDf(fid, fcp.count(0x84) ? fcp.at(0x84) : Bytes{});
        files.Select(&created);
        return sw.ok;
    }
    if (!fcp.count(0x80) || fcp.at(0x82) != Bytes{0x01})
        return sw.wrongData;
    // The file's bytes come out of the card's free memory.
    const size_t size = Number(fcp.at(0x80));
    // Checked before anything is taken, so the free memory cannot fall below zero and a refused
    // file leaves no trace.
    if (size > state.freeMemory)
        return sw.notEnoughMemory;
    state.freeMemory -= size;
    File& created = df->AddTransparent(fid, Bytes(size, 0x00));
    if (access.size() >= 2)
    {
        created.readAccess = AccessRule(files, access[0]);
        created.updateAccess = AccessRule(files, access[1]);
    }
    // The new file becomes the current one, so a following PUT DATA 01 6F sets the access bytes of
    // this EF without a SELECT.
    files.Select(&created);
    return sw.ok;
}

ResponseApdu PutData(Card& card, const CommandApdu& command, cardos::State& state)
{
    const StatusWords& sw = card.Sw();
    const unsigned tag = command.p1 << 8 | command.p2;
    FileSystem& files = card.Files();
    // True below the MF. PINs stored or looked up there get bit 80 in their reference, which
    // matches the rule that AccessRule gives to files.
    const bool local = files.CurrentDf()->Parent() != nullptr;
    switch (tag)
    {
    case 0x016F:
    {
        // The access bytes of the current EF.
        File* ef = files.CurrentEf();
        if (ef == nullptr)
            return sw.noCurrentEf;
        // The object is 86 0A with ten access bytes, 12 bytes in all. Only the first two are used,
        // for reading and for updating.
        if (command.data.size() != 12 || command.data[0] != 0x86 || command.data[1] != 0x0A)
            return sw.wrongData;
        ef->readAccess = AccessRule(files, command.data[2]);
        ef->updateAccess = AccessRule(files, command.data[3]);
        return sw.ok;
    }
    case 0x016E:
    {
        if (command.data.size() < 4 || command.data[0] != 0x83 || command.data[1] != 0x02)
            return sw.wrongData;
        const uint8_t kind = command.data[2];
        const uint8_t reference = command.data[3];
        const std::map<uint8_t, Bytes> objects = Objects(command.data, 0);
        if (!objects.count(0x8F))
            return sw.wrongData;
        if (kind == 0x00)
        {
            Pin pin;
            pin.reference = static_cast<uint8_t>(reference | (local ? 0x80 : 0x00));
            pin.value = objects.at(0x8F);
            // Both limits are set to the stored length, which fits VERIFY comparing the whole
            // field without padding or cutting.
            pin.minLength = pin.maxLength = pin.value.size();
            const Bytes access = objects.count(0x86) ? objects.at(0x86) : Bytes{};
            if (access.size() >= 3 && access[2] == 0x40)
                pin.unblockReference = static_cast<uint8_t>(0x40 | (local ? 0x80 : 0x00));
            card.StorePin(pin);
            return sw.ok;
        }
        if (kind >= 0x20 && kind <= 0x24)
        {
            std::vector<size_t>& fillers = state.generationObjects[reference];
            // Kinds 20 to 24 are the five parts of one key and must come in order, so the kind
            // tells how many should already be there. After 20, 21 and 22, sending 20 again finds
            // three instead of none, clears them and starts over.
            if (fillers.size() != static_cast<size_t>(kind - 0x20))
                fillers.clear();
            // Only the length of a part is kept. GENERATE KEY works out the key size from the
            // lengths and does not need the values.
            fillers.push_back(objects.at(0x8F).size());
            return sw.ok;
        }
        return sw.wrongData;
    }
    case 0x016D:
    {
        if (command.data.size() < 3 || command.data[0] != 0x83 || command.data[1] != 0x01)
            return sw.wrongData;
        const uint8_t reference = static_cast<uint8_t>(command.data[2] | (local ? 0x80 : 0x00));
        return card.FindPin(reference) != nullptr ? sw.ok : sw.referenceNotFound;
    }
    case 0x02C0:
        if (command.data.size() != 12)
            return sw.wrongLength;
        state.atrData = command.data;
        return sw.ok;
    default:
        return sw.wrongP1P2;
    }
}

// The shortest form is used: 127 gives 7F, 200 gives 81 C8, and 256, the modulus of a 2048-bit
// key, gives 82 01 00. Two length bytes reach up to 65535.
Bytes BerLength(size_t length)
{
    if (length < 0x80)
        return {static_cast<uint8_t>(length)};
    if (length < 0x100)
        return {0x81, static_cast<uint8_t>(length)};
    return {0x82, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
}

// OpenSSL allocates the number because the pointer starts as null, so it is freed here. The bytes
// come without a leading zero, and the result is empty when the key has no such parameter.
Bytes BigNumberParam(EVP_PKEY* pair, const char* name)
{
    BIGNUM* number = nullptr;
    Bytes out;
    if (EVP_PKEY_get_bn_param(pair, name, &number) == 1)
    {
        out.resize(static_cast<size_t>(BN_num_bytes(number)));
        BN_bn2bin(number, out.data());
        BN_free(number);
    }
    return out;
}

ResponseApdu GenerateKey(Card& card, const CommandApdu& command, cardos::State& state)
{
    const StatusWords& sw = card.Sw();
    if (command.p1 != 0x00 || command.p2 != 0x00)
        return sw.wrongP1P2;
    const Bytes& data = command.data;
    // The layout is 20, the key number, two bytes of file id, the fixed bytes 05 10 00 02 and then
    // the exponent. The size is tested first, so the comparison does not read past the end.
    if (data.size() < 9 || data[0] != 0x20 ||
        !std::equal(data.begin() + 4, data.begin() + 8, Bytes{0x05, 0x10, 0x00, 0x02}.begin()))
        return sw.wrongData;
    const uint8_t number = data[1];
    const uint16_t fid = static_cast<uint16_t>(data[2] << 8 | data[3]);
    const Bytes exponent(data.begin() + 8, data.end());
    const auto objects = state.generationObjects.find(number);
    if (objects == state.generationObjects.end() || objects->second.size() != 5)
        return sw.referenceNotFound;
    if (exponent != Bytes{0x01, 0x00, 0x01})
        return sw.wrongData;
    // The first two parts have the lengths of the two halves of the modulus: 128 and 128 bytes
    // give 16 * 256 / 2 = 2048 bits.
    const size_t bits = 16 * (objects->second[0] + objects->second[1]) / 2;
    FileSystem& files = card.Files();
    File* file = files.CurrentDf()->Child(fid);
    if (file == nullptr || file->IsDf())
        return sw.fileNotFound;
    // The key needs the PIN that guards its public-key file.
    const uint8_t pin = file->updateAccess;
    std::unique_ptr<Key> key =
        Key::GenerateRsa(number, static_cast<int>(bits), kUsageSign | kUsageDecipher, pin);
    if (!key)
        return sw.wrongData;
    // DupPair hands over a reference that must be released here; the Key keeps its own for the
    // card.
    EVP_PKEY* pair = key->DupPair();
    const Bytes modulus = BigNumberParam(pair, OSSL_PKEY_PARAM_RSA_N);
    const Bytes e = BigNumberParam(pair, OSSL_PKEY_PARAM_RSA_E);
    EVP_PKEY_free(pair);
    // The file receives 7F 49 L with 81 L modulus and 82 L exponent inside. For 2048 bits that is
    // 260 + 5 = 265 bytes inside and 270 with the outer header, so the file must have been created
    // with at least that size.
    Bytes inner = Concat(Concat(Bytes{0x81}, BerLength(modulus.size())), modulus);
    inner = Concat(inner, Concat(Concat(Bytes{0x82}, BerLength(e.size())), e));
    Bytes content = Concat(Concat(Bytes{0x7F, 0x49}, BerLength(inner.size())), inner);
    if (content.size() > file->content.size())
        return sw.notEnoughMemory;
    // Zeros fill the rest, so the file keeps the size it was created with and its share of the
    // free memory stays right.
    content.resize(file->content.size(), 0x00);
    file->content = content;
    card.StoreKey(std::move(key));
    // The parts serve one key only. They are dropped after success, while a refused command leaves
    // them in place to be tried again.
    state.generationObjects.erase(number);
    return sw.ok;
}

// Bytes the EFs under a DF hold.
size_t UsedBytes(const File& file)
{
    // DFs take no room of their own, so the sum covers just the contents of EFs at any depth
    // below.
    if (!file.IsDf())
        return file.content.size();
    size_t total = 0;
    for (const auto& child : file.Children())
        total += UsedBytes(*child);
    return total;
}

// Only the low 16 bits are kept, so a caller whose value may be larger has to limit it first.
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
        // A DF reports the bytes used below it under tag 81, an EF its size under 80. The
        // descriptors 38 and 01 are the same ones that CREATE FILE accepts.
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
ResponseApdu Select(Card& card, const CommandApdu& command, const cardos::State& state)
{
    FileSystem& files = card.Files();
    if (!state.mfPresent)
        return card.Sw().fileNotFound;
    if (command.p1 == 0x08 && command.data.empty())
        files.Select(&files.Mf());
    else
    {
        CommandApdu quiet = command;
        // P2 0C asks the ISO selection for no answer data. The file is then selected as usual, and
        // the CardOS answer is built below from the new selection.
        if (command.p2 == 0x00)
            quiet.p2 = 0x0C;
        const ResponseApdu selected = iso::Select(card, quiet);
        if (selected.sw != card.Sw().ok || command.p2 != 0x00)
            return selected;
    }
    const File* current = files.CurrentEf() ? files.CurrentEf() : files.CurrentDf();
    return ResponseApdu(ControlInformation(*current));
}

// GET DATA (CA) of the card's own data objects, P1 01.  Besides those of
// the card's command set, two that CardOS cards are seen to answer (their
// information tools label them so): 01 82 the operating-system version,
// the two bytes that end the ATR (C8 07 on 4.3, C9 01 on 5.0), and 01 8D
// the current maximum data field length, two bytes big-endian (255 on 4.3,
// which has no extended length fields).  Any other object, the package
// list 01 88 among them (this card has no packages loaded), answers 6A88 as
// ISO 7816-4 has it for data the card does not hold.
ResponseApdu GetData(Card& card, const CommandApdu& command, const cardos::State& state)
{
    const int version = state.version;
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
    case 0x82:
        return ResponseApdu(cardos::OsVersion(version));
    case 0x83:
        return ResponseApdu(Bytes{state.lifeCycle});
    case 0x87:
    {
        Bytes path;
        // Climbs from the current DF and puts each id in front, leaving out the MF. DF 4401 inside
        // DF 5015 gives 50 15 44 01, and the MF itself gives an empty path.
        for (const File* df = card.Files().CurrentDf(); df && df->Parent(); df = df->Parent())
            path.insert(path.begin(), {static_cast<uint8_t>(df->fid >> 8), static_cast<uint8_t>(df->fid)});
        return ResponseApdu(path);
    }
    case 0x8A:
        // Limited to FFFF because the answer has two bytes: 70000 is 11170 in hex and would
        // otherwise be reported as 1170.
        return ResponseApdu(TwoBytes(std::min<size_t>(state.freeMemory, 0xFFFF)));
    case 0x8D:
        return ResponseApdu(TwoBytes(cardos::MaxDataField(version)));
    default:
        return sw.referenceNotFound;
    }
}

// DELETE FILE (E4): the child of the current DF named by the data, when
// its update right is met; its bytes go back to the free memory.
ResponseApdu DeleteFile(Card& card, const CommandApdu& command, cardos::State& state)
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
    // The parent is selected and the bytes are counted before the removal, since afterwards
    // neither the selection nor this pointer may refer to the file.
    files.Select(df);
    state.freeMemory += UsedBytes(*file);
    df->RemoveChild(fid);
    return sw.ok;
}

// MANAGE SECURITY ENVIRONMENT: CardOS takes the template from P2 and does
// not need the usage bits of P1 (SET is 01 with or without them).
ResponseApdu SetEnvironment(Card& card, const CommandApdu& command)
{
    CommandApdu set = command;
    // A bare SET of B6 is passed on as 41 B6 and one of any other template as 81; for example, 01
    // B8 becomes 81 B8. Other values of P1 go through unchanged.
    if (set.p1 == 0x01)
        set.p1 = set.p2 == 0xB6 ? 0x41 : 0x81;
    return iso::ManageSecurityEnvironment(card, set);
}

// Gives the digest length that belongs to each ECDSA algorithm reference, and 0 for a reference
// that is not ECDSA. The cases must stay in step with the algorithm table in MakeCardOs.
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
    if (!entry.set)
        return sw.conditions;
    Key* key = card.FindKey(entry.key);
    if (!key)
        return sw.referenceNotFound;
    // The usage follows from the operation and the key type: an RSA key deciphers, while any other
    // key under the same command agrees on a secret.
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
            // Version 4 has no algorithm references, so the length decides. With a 2048-bit key,
            // 256 bytes are taken as already padded and used raw, while a 51-byte SHA-256
            // DigestInfo gets PKCS#1 padding from the card.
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
            // The digest must have exactly the length its algorithm names, so reference 44 takes
            // 32 bytes and nothing else.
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
    const Bytes cryptogram(command.data.begin() + 1, command.data.end());
    if (key->IsRsa())
    {
        // Version 4 returns the raw RSA result with the padding still in it for the host to
        // remove; version 5 removes the PKCS#1 padding on the card.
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

// The head is 16 bytes long and zeros fill the rest up to 32. The serial number stands in bytes 12
// to 15, where 00BC614E is 12345678 in decimal.
Bytes ChipData()
{
    Bytes data(32, 0x00);
    // Production site and date, then the serial number: 04D2 and 00BC614E.
    const Bytes head = FromHex("0011223344556677 8899 04D2 00BC614E");
    std::copy(head.begin(), head.end(), data.begin());
    return data;
}

// The 255 bytes of version 4 go with extended lengths being off for it in MakeCardOs, so the two
// must be changed together.
uint16_t MaxDataField(int version)
{
    return version == 4 ? 0x00FF : 0x0400;
}

// These are the historical bytes of the ATRs set in MakeCardOs, where they stand just before the
// closing check byte.
Bytes OsVersion(int version)
{
    return version == 4 ? Bytes{0xC8, 0x07} : Bytes{0xC9, 0x01};
}

const char* InfoText(int version)
{
    return version == 4 ? "CardOS V4.3 simulated card" : "CardOS V5.0 simulated card";
}

} // namespace cardos

namespace cardos
{

Bytes FactoryData(int version)
{
    return Text(version == 5 ? "uvn placeholder factory data 5.x" : "uvn placeholder factory data 4.x");
}

Bytes DefaultStartKey(int version)
{
    return Text(version == 5 ? "uvn start key 5x" : "uvn start key 4x");
}

// Exactly 16 characters, one AES block: SessionKeys encrypts it without padding, and the result is
// used as a 16-byte key.
Bytes DerivationConstant()
{
    return Text("uvn AES constant");
}

// Used by both Wrap and Unwrap, so the two sides always agree. The MAC key is the start key itself
// on both versions; only version 5 derives a separate encryption key.
void SessionKeys(int version, const Bytes& startKey, Bytes& macKey, Bytes& encryptionKey)
{
    macKey = startKey;
    if (version != 5)
    {
        encryptionKey = startKey;
        return;
    }
    // E_K(D XOR E_K(0)): the CBC encryption of D with E_K(0) as IV.
    encryptionKey = Cbc(false, startKey, AesEncryptZeros(startKey), DerivationConstant(), true);
}

// The host's side of Unwrap: data, MAC, 80 and zeros up to a whole block, then encrypted. On
// version 5, 5 data bytes give 14 and grow to 16, 7 fill the block exactly, and 8 give 17 and grow
// to 32.
Bytes Wrap(int version, const Bytes& startKey, uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data)
{
    Bytes macKey, encryptionKey;
    SessionKeys(version, startKey, macKey, encryptionKey);
    const size_t block = version == 5 ? 16 : 8;
    Bytes plain = Concat(data, CommandMac(version, macKey, ins, p1, p2, data));
    plain.push_back(0x80);
    plain.resize((plain.size() + block - 1) / block * block, 0x00);
    return Cbc(version != 5, encryptionKey, EncryptionIv(version, encryptionKey), plain, true);
}

} // namespace cardos

namespace
{

Personality MakeCardOs(int version, StatePtr state)
{
    Personality p = GenericIsoCard(1);
    p.name = version == 4 ? "CardOS 4.3" : "CardOS 5.0";
    // The last byte is the XOR of all bytes after the first, so it has to be worked out again when
    // any of them changes.
    p.atr = FromHex(version == 4 ? "3BF2180002C10A31FE55C80776" : "3BD218008131FE58C90114");
    p.protocol = 1;
    p.cla = 0x00;
    // Class 84: the card's own commands under secure messaging.
    p.otherCla = 0x80;
    p.chaining = true;
    p.extendedLength = version != 4;
    // The lambdas copy the shared pointer, so the state lives as long as the personality does, and
    // a test holding the same pointer sees each change that a command makes.
    p.handlers = {
        {0xA4, [state](Card& card, const CommandApdu& c) { return Select(card, c, *state); }},
        {0xB0, iso::ReadBinary},
        {0xD6, iso::UpdateBinary},
        {0x20, VerifyPin},
        {0x24, [state](Card& card, const CommandApdu& c) { return ChangeReference(card, c, *state); }},
        {0x2C, iso::ResetRetryCounter},
        {0x22, SetEnvironment},
        {0x2A, [version](Card& card, const CommandApdu& c) { return SecurityOperation(card, c, version); }},
        {0x84, iso::GetChallenge},
        {0xCA, [state](Card& card, const CommandApdu& c) { return GetData(card, c, *state); }},
        {0xE4, [state](Card& card, const CommandApdu& c) { return DeleteFile(card, c, *state); }},
        {0x40, [state](Card& card, const CommandApdu& c) { return Format(card, c, *state); }},
        {0x06, [state](Card& card, const CommandApdu& c) { return Erase(card, c, *state); }},
        {0xE0, [state](Card& card, const CommandApdu& c) { return CreateFile(card, c, *state); }},
        {0xDA, [state](Card& card, const CommandApdu& c) { return PutData(card, c, *state); }},
        {0x46, [state](Card& card, const CommandApdu& c) { return GenerateKey(card, c, *state); }},
    };
    p.secureMessaging = [state](Card& card, CommandApdu& c) { return Unwrap(card, c, *state); };
    // Drops the references that came with the generic card. Version 4 keeps the table empty, as
    // its signatures go by key type and data length alone.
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

} // namespace

Personality CardOsCard(int version, std::shared_ptr<cardos::State>* state)
{
    auto shared = std::make_shared<cardos::State>();
    // Any version other than 4 is treated as 5, here as in MakeCardOs.
    shared->version = version == 4 ? 4 : 5;
    shared->lifeCycle = cardos::kLifeCycle;
    shared->startKey = cardos::DefaultStartKey(shared->version);
    // The caller may pass null when it does not need to look at the state.
    if (state != nullptr)
        *state = shared;
    return MakeCardOs(version, shared);
}

Personality CardOsFactoryCard(int version, std::shared_ptr<cardos::State>* state)
{
    auto shared = std::make_shared<cardos::State>();
    shared->version = version == 4 ? 4 : 5;
    shared->lifeCycle = 0x34;
    shared->mfPresent = false;
    // The start key is left unset here, because CHANGE REFERENCE DATA fills it in when it clears
    // this flag. Until then FORMAT and ERASE are refused, and without an MF no file can be
    // selected or created.
    shared->factoryKey = true;
    if (state != nullptr)
        *state = shared;
    return MakeCardOs(version, shared);
}

} // namespace cardsim
