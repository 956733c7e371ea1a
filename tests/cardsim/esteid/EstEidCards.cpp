// The EstEID personality (see EstEidCards.h), written from the card's
// public description and ISO 7816-4/-8.
#include "cardsim/esteid/EstEidCards.h"

#include "cardsim/CardImage.h"
#include "cardsim/IsoCommands.h"

#include <openssl/pem.h>

#include <cstdio>

namespace cardsim
{
namespace
{

// Puts together an EstEID card in one of two generations. EstEidCard fills the table of handlers,
// largely with the general ISO ones; the functions here step in where the card differs and hand
// the remaining cases on. MakeEstEidCard adds the files and PINs, and MakeEstEidCardWithKeys loads
// an image on top. The retry counter file has no lasting content of its own: ReadRecord writes it
// from the PIN objects.
const Bytes kAid1 = FromHex("D2 33 00 00 01 00 00 01 00 00 00 00 00 00 00 00");
const Bytes kAid3 = FromHex("D2 33 00 00 00 45 73 74 45 49 44 20 76 33 35");

// Big-endian, and also used for the file size under tag 85: 300 bytes become 01 2C.
Bytes Fid(uint16_t fid)
{
    return {static_cast<uint8_t>(fid >> 8), static_cast<uint8_t>(fid)};
}

// The control parameters of the card's own layout (see the header).
Bytes ControlParameters(const File& file)
{
    Bytes inner;
    if (file.IsDf())
    {
        inner = Concat(Tlv(0x82, {0x38}), Tlv(0x83, Fid(file.fid)));
        if (!file.dfName.empty())
            inner = Concat(inner, Tlv(0x84, file.dfName));
    }
    else if (file.IsRecord())
    {
        // Starts from the declared record size and grows to the longest record, so the size
        // reported is never below what a record really holds.
        size_t largest = file.recordSize;
        for (const Bytes& record : file.records)
            largest = std::max(largest, record.size());
        const uint8_t descriptor = file.kind == FileKind::LinearFixed ? 0x02 : 0x04;
        inner = Concat(Tlv(0x82, {descriptor, 0x41, static_cast<uint8_t>(largest >> 8),
                                  static_cast<uint8_t>(largest), static_cast<uint8_t>(file.records.size())}),
                       Tlv(0x83, Fid(file.fid)));
    }
    else
        inner = Concat(Concat(Tlv(0x82, {0x01}), Tlv(0x83, Fid(file.fid))),
                       Tlv(0x85, Fid(static_cast<uint16_t>(file.content.size()))));
    return Tlv(0x62, Concat(inner, Tlv(0x8A, {file.lifeCycle})));
}

ResponseApdu Select(Card& card, const CommandApdu& command)
{
    const ResponseApdu selected = iso::Select(card, command);
    // Both bits of 0C in P2 ask for no answer data, so the result passes as it is, like any
    // failure. Otherwise only the data is replaced by this card's own layout.
    if (selected.sw != card.Sw().ok || (command.p2 & 0x0C) == 0x0C)
        return selected;
    FileSystem& files = card.Files();
    // An EF, when one is selected, is what the command has just chosen; without one it was a DF.
    const File* file = files.CurrentEf() != nullptr ? files.CurrentEf() : files.CurrentDf();
    return ResponseApdu(ControlParameters(*file));
}

// The retry counter record of a PIN as the card keeps it.
Bytes RetryRecord(const Pin& pin)
{
    // With 3 tries and 1 left this gives 80 01 03 90 01 01 83 02 00 00: 10 bytes, the record size
    // MakeEstEidCard declares for the file. A negative count is shown as 0, since the cast would
    // turn -1 into FF.
    return Concat(Concat(Tlv(0x80, {static_cast<uint8_t>(pin.maxTries)}),
                         Tlv(0x90, {static_cast<uint8_t>(std::max(pin.tries, 0))})),
                  Tlv(0x83, {0x00, 0x00}));
}

// READ RECORD; the retry counter file shows the PINs' counters as they are.
ResponseApdu ReadRecord(Card& card, const CommandApdu& command)
{
    if (File* retry = card.Files().Mf().Child(esteid::kRetryFile))
    {
        // The order fixes the record numbers: PIN 1, PIN 2, PUK. A PIN the card lacks is left out,
        // and those after it move up.
        const uint8_t references[] = {esteid::kPin1, esteid::kPin2, esteid::kPuk};
        // Emptied first, or each READ RECORD would append the counters again.
        retry->records.clear();
        for (const uint8_t reference : references)
            if (const Pin* pin = card.FindPin(reference))
                retry->records.push_back(RetryRecord(*pin));
    }
    return iso::ReadRecord(card, command);
}

ResponseApdu GetData(Card& card, const CommandApdu& command, const Bytes& version)
{
    if (command.p1 != 0x01 || command.p2 != 0x00)
        return card.Sw().referenceNotFound;
    return ResponseApdu(version);
}

ResponseApdu ResetRetryCounter(Card& card, const CommandApdu& command)
{
    const Pin* pin = card.FindPin(command.p2);
    // A PIN that still has tries cannot be reset. An unknown reference goes on to the ISO handler,
    // which gives the answer for it.
    if (pin != nullptr && pin->tries > 0)
        return card.Sw().conditions;
    return iso::ResetRetryCounter(card, command);
}

// MSE: RESTORE of the card's environments 01 (signatures) and 06
// (decryption), SET of a decryption key by its key file id, SET with an
// empty key reference clears the template; everything else as ISO has it.
ResponseApdu SecurityEnvironment(Card& card, const CommandApdu& command)
{
    const StatusWords& sw = card.Sw();
    if (command.p1 == 0xF3)
    {
        if (!command.data.empty())
            return sw.lcInconsistent;
        // Done before the number is looked at, so a RESTORE of an unknown environment also leaves
        // the templates cleared.
        card.ClearEnvironment();
        if (command.p2 == 0x01)
        {
            card.Template(0xA4) = SecurityTemplate{true, esteid::kAuthKey, false, 0};
            card.Template(0xB6) = SecurityTemplate{true, esteid::kSignKey, false, 0};
            return sw.ok;
        }
        // Environment 06 selects no key; the decryption key has to follow by a SET of template B8.
        return command.p2 == 0x06 ? sw.ok : sw.referenceNotFound;
    }
    // Compares only the low nibble, the SET function, so this holds whatever use the high nibble
    // of P1 names. Only the template in P2 is cleared.
    if ((command.p1 & 0x0F) == 0x01 && command.data == Bytes{0x83, 0x00})
    {
        card.Template(command.p2) = SecurityTemplate{};
        return sw.ok;
    }
    // Matches exactly 83 03 80 and a two-byte file id, the reference KeyInformation puts in its
    // record. Any other form goes to the ISO handler.
    if (command.p1 == 0x41 && command.p2 == 0xB8 && command.data.size() == 5 && command.data[0] == 0x83 &&
        command.data[1] == 0x03 && command.data[2] == 0x80)
    {
        const uint16_t keyFile = static_cast<uint16_t>(command.data[3] << 8 | command.data[4]);
        uint8_t key = 0;
        if (keyFile == esteid::kAuthKeyFile)
            key = esteid::kAuthKey;
        else if (keyFile == esteid::kSignKeyFile)
            key = esteid::kSignKey;
        // A known file id is not enough, the key must be on the card too. On failure the template
        // keeps its former key.
        if (key == 0 || card.FindKey(key) == nullptr)
            return sw.referenceNotFound;
        card.Template(0xB8) = SecurityTemplate{true, key, false, 0};
        return sw.ok;
    }
    return iso::ManageSecurityEnvironment(card, command);
}

} // namespace

namespace esteid
{

std::vector<Bytes> PersonalRecords()
{
    // The place in the list is the record number, so an entry put in between shifts all that
    // follow. An empty text still takes its place, as a single blank.
    const char* const texts[] = {
        "MANNIK",   "MARI-LIIS",   "",        "N",          "EST",      "01.01.1980", "48001010000",
        "N0000001", "01.01.2030",  "TALLINN", "01.01.2025", "ID-KAART", "",           "",
        "",         "Test record",
    };
    std::vector<Bytes> records;
    for (const char* text : texts)
    {
        const std::string value(text);
        // A record holds at least one byte (an empty field is a blank).
        records.push_back(value.empty() ? Bytes{' '} : Bytes(value.begin(), value.end()));
    }
    return records;
}

Bytes KeyInformation(uint16_t authKeyFile, uint16_t signKeyFile)
{
    const auto entry = [](uint8_t number, uint16_t keyFile)
    { return Tlv(0xA0, Concat(Tlv(0x80, {number}), Tlv(0x83, Concat({0x80}, Fid(keyFile))))); };
    // Each entry is 10 bytes (A0 and length, 3 for the number, 5 for the file reference), so two
    // entries and the closing 00 00 make 22, the record size MakeEstEidCard declares.
    return Concat(Concat(entry(1, authKeyFile), entry(2, signKeyFile)), {0x00, 0x00});
}

} // namespace esteid

Personality EstEidCard(int generation)
{
    Personality card;
    // Every generation but 1 is treated as the third.
    card.name = generation == 1 ? "esteid1" : "esteid";
    card.atr = FromHex(generation == 1 ? esteid::kAtrGeneration1 : esteid::kAtrGeneration3);
    card.protocol = 1;
    // A record or file shorter than Ne (Le 00: up to 256 bytes) is given
    // whole with 9000.
    card.sw.endOfFile = 0x9000;
    card.handlers = {
        {0xA4, &Select},
        {0xB0, &iso::ReadBinary},
        {0xB2, &ReadRecord},
        {0x20, &iso::Verify},
        {0x24, &iso::ChangeReferenceData},
        {0x2C, &ResetRetryCounter},
        {0x22, &SecurityEnvironment},
        {0x2A, &iso::PerformSecurityOperation},
        {0x88, &iso::InternalAuthenticate},
        {0x84, &iso::GetChallenge},
    };
    // Generation 1 gets no GET DATA handler at all.
    if (generation != 1)
    {
        const Bytes version = {0x03, 0x05, 0x00};
        card.handlers[0xCA] = [version](Card& c, const CommandApdu& command)
        { return GetData(c, command, version); };
    }
    return card;
}

std::unique_ptr<Card> MakeEstEidCard(int generation, const std::function<void(Personality&)>& change)
{
    Personality personality = EstEidCard(generation);
    // Runs before the card is made from the personality, so a caller can still replace a handler,
    // the ATR or a status word. An empty function is skipped.
    if (change)
        change(personality);
    auto card = std::make_unique<Card>(personality);
    File& mf = card->Files().Mf();
    mf.dfName = generation == 1 ? kAid1 : kAid3;
    // Left empty, because ReadRecord fills it on every read.
    mf.AddRecords(esteid::kRetryFile, FileKind::LinearFixed, 10, {});
    File& directory = mf.AddDf(esteid::kDirectory);
    directory.AddRecords(esteid::kPersonalData, FileKind::LinearVariable, 50, esteid::PersonalRecords());
    directory.AddRecords(esteid::kKeyInfo, FileKind::LinearFixed, 22, {esteid::KeyInformation()});
    // Each PIN is finished before the next AddPin, so no reference is used after another PIN has
    // been added.
    Pin& puk = card->AddPin(esteid::kPuk, esteid::kPukValue, 3);
    puk.minLength = 8;
    puk.maxLength = 12;
    Pin& pin1 = card->AddPin(esteid::kPin1, esteid::kPin1Value, 3);
    pin1.maxLength = 12;
    // PIN 1 and PIN 2 share the PUK as their unblocking PIN.
    pin1.unblockReference = esteid::kPuk;
    Pin& pin2 = card->AddPin(esteid::kPin2, esteid::kPin2Value, 3);
    pin2.minLength = 5;
    pin2.maxLength = 12;
    pin2.unblockReference = esteid::kPuk;
    return card;
}

std::unique_ptr<Card> MakeEstEidCardWithKeys(int generation, const std::function<void(Personality&)>& change)
{
    auto card = MakeEstEidCard(generation, change);
    std::string error;
    const std::string image = generation == 1 ? "esteid/image-gen1.txt" : "esteid/image-gen3.txt";
    // A failed load gives null and drops the reason; the half-loaded card is freed with the
    // pointer.
    if (!LoadCardImage(*card, TestDataPath(image), &error))
        return nullptr;
    return card;
}

EVP_PKEY* EstEidKeyPair(const std::string& file)
{
    FILE* pem = std::fopen(TestDataPath("esteid/" + file).c_str(), "r");
    if (pem == nullptr)
        return nullptr;
    // The caller owns the key and frees it with EVP_PKEY_free. Null comes back both for a file
    // that cannot be opened and for one without a readable private key.
    EVP_PKEY* pair = PEM_read_PrivateKey(pem, nullptr, nullptr, nullptr);
    std::fclose(pem);
    return pair;
}

std::unique_ptr<Card> EstEidCardByName(const std::string& name)
{
    // These cards have files and PINs but no keys loaded; those come only with
    // MakeEstEidCardWithKeys.
    if (name == "esteid")
        return MakeEstEidCard(3);
    if (name == "esteid1")
        return MakeEstEidCard(1);
    return nullptr;
}

} // namespace cardsim
