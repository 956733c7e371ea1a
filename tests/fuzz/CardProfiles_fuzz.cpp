// Fuzz target of the card profiles whose layouts are binary directories of
// their own.  The first byte chooses the layout:
//   0  the ACS profile over an ACS card whose files are the input: frames
//      (CardFakes.h Frames) of the card information file 00 20, the public
//      and the private info objects 00 30 and 00 31 (header, object table,
//      descriptor chains, compressed certificates, key parts), then the
//      PIN policy answer and a flag byte (bit 0: a read past a file's end
//      answers the bytes left with 9000 rather than 6282).  The profile is
//      initialised, its objects listed before and after the login and its
//      data objects read.  The card answers from copies of exactly the
//      files' bytes, so a read past a file shows under AddressSanitizer;
//   1  the EstEID profile over its card driver whose card answers from the
//      rest of the input (CardFakes.h AnswerReader): the personal data
//      records, each certificate read with the walk of the key information
//      record it starts, then the keys and the data objects;
//   2  the Buypass profile: the first frame is the EF(DIR) record that names
//      the application (version and label), the rest the answers of its
//      card driver's card (the serial number, the pocket table, the
//      pockets' directory records, the card status, key files): the
//      pockets, PIN roles, token labels, keys, certificates and data
//      objects; with a PIN expiry the public data record and the request
//      entries from the answers, and the first frame also as a public data
//      record through its decoder and encoder;
//   3  the MIFARE profile's value texts: the first frame is a block value
//      as the MIFARE library hands it back (decoded when it begins "0x"),
//      taken as the stored text of a public and of a private value; the
//      second frame a value list written to the public or the private
//      values (bit 0 of the frame's first byte), then both lists read back
//      into a room the next byte gives;
//   4  the GemSAFE and SEIS profiles over a card whose files are frames of
//      the input: a byte choosing the card type (12, 13 or another), the
//      card information 0003, the public table 0004, the private table 0002
//      and the SEIS number file 3F00 1000.  The GemSAFE profile gives its
//      label, PIN description, certificates, keys and data object before
//      and after the login (which reads the private table); the SEIS
//      profile its serial number.  The files are exact-size copies, so a
//      read past a table's end shows under AddressSanitizer.
//   5  the minidriver files and the PrimeMD layout: the first frame's byte
//      is the applet's minor version (its tens digit chooses the key-map
//      variant), the next frames the files 0202, 0001, 0002, 0005, 0004,
//      0003, 0101, 0204 and the labels file, each also given to every
//      reader of the minidriver and PrimeMD records (the custom data info,
//      container names as ids, token label, data records, labels); the
//      profile over an IDPrime MD driver whose card answers 90 00 then
//      lists its PINs, keys, certificates and data objects.
//   6  the .NET profile's readers: the frames are a container map (each
//      record's name also read as a key id and the id written back as a
//      name), a custom data info file, a labels object and a card version
//      byte; the labels and the version give the roles, PINs and token
//      labels of a profile over a .NET driver whose card answers nothing.
#include "pkcs11/cards/acs/CCardACS.h"
#include "pkcs11/cards/buypass/CCardBuypass.h"
#include "pkcs11/cards/esteid/CCardEstEID.h"
#include "pkcs11/cards/gemplus/CCardGemaltoIDPrimeMD.h"
#include "pkcs11/profiles/ProfileSettings.h"
#include "pkcs11/profiles/acs/CProfileACS.h"
#include "pkcs11/profiles/buypass/CProfileBuypass.h"
#include "pkcs11/profiles/dotnet/CProfileDotNet.h"
#include "pkcs11/profiles/esteid/CProfileEstEID.h"
#include "pkcs11/profiles/gemsafe/CProfileGemSafe.h"
#include "pkcs11/profiles/mifare/CProfileMifare.h"
#include "pkcs11/profiles/primemd/CProfilePrimeMD.h"
#include "pkcs11/profiles/seis/CProfileSeis.h"
#include "pkcs11/profiles/taglio/CProfileTaglio.h"
#include "tests/fuzz/CardFakes.h"
#include "tests/fuzz/FuzzTarget.h"
#include "tests/fuzz/ProfileWalk.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

namespace
{

using fuzz_cards::Bytes;
using fuzz_cards::Frames;

// An ACS card of three files (T=1: answers come with the command).
class AcsReader : public CReader
{
public:
    AcsReader(const uint8_t* data, size_t size)
    {
        Frames frames(data, size);
        for (uint16_t fid : {0x0020, 0x0030, 0x0031})
            m_files[fid] = frames.Next();
        m_policy = frames.Next();
        const Bytes flags = frames.Next();
        m_shortReadsOk = !flags.empty() && (flags[0] & 1) != 0;
        SetKind(READER_KIND_PCSC);
        SetNames("Fuzz Reader 0", "Fuzz");
        SetSendCallback(&AcsReader::Send, this, 1, 255);
        Initialize();
    }
    ~AcsReader() override { StopDelayThread(); }

private:
    static CK_RV Send(void* user, const uint8_t* command, uint64_t length, uint8_t* response,
                      uint64_t* responseLength, uint32_t)
    {
        auto* self = static_cast<AcsReader*>(user);
        if (++self->m_commands > 4096 || length < 4)
            return CKR_DEVICE_ERROR;
        const Bytes answer = self->Answer(command, length);
        if (answer.size() > *responseLength)
            return CKR_DEVICE_ERROR;
        std::memcpy(response, answer.data(), answer.size());
        *responseLength = answer.size();
        return CKR_OK;
    }
    static Bytes Status(uint16_t sw)
    {
        return Bytes{static_cast<uint8_t>(sw >> 8), static_cast<uint8_t>(sw)};
    }
    static Bytes WithOk(Bytes data)
    {
        data.push_back(0x90);
        data.push_back(0x00);
        return data;
    }
    Bytes Answer(const uint8_t* command, uint64_t length)
    {
        const uint8_t ins = command[1];
        const uint64_t le = length == 5 ? (command[4] == 0 ? 256 : command[4]) : 256;
        switch (ins)
        {
        case 0xA4:
        {
            if (command[2] == 0x04)
                return Status(0x9000);
            if (length < 7)
                return Status(0x6700);
            const uint16_t fid = static_cast<uint16_t>(command[5] << 8 | command[6]);
            const auto file = m_files.find(fid);
            if (file == m_files.end())
                return Status(0x6A82);
            m_current = &file->second;
            const size_t size = file->second.size();
            return WithOk(Bytes{0x00, 0x00, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size),
                                command[5], command[6], 0x01, 0x00});
        }
        case 0xB0:
        {
            if (m_current == nullptr)
                return Status(0x6986);
            const size_t offset = static_cast<size_t>(command[2] << 8 | command[3]);
            if (offset >= m_current->size())
                return Status(0x6B00);
            // A copy of exactly the bytes from the offset: nothing beyond.
            const size_t n = std::min<size_t>(le, m_current->size() - offset);
            std::unique_ptr<uint8_t[]> exact(new uint8_t[n]);
            std::memcpy(exact.get(), m_current->data() + offset, n);
            Bytes out(exact.get(), exact.get() + n);
            const uint16_t sw = n < le && !m_shortReadsOk ? 0x6282 : 0x9000;
            out.push_back(static_cast<uint8_t>(sw >> 8));
            out.push_back(static_cast<uint8_t>(sw));
            return out;
        }
        case 0xE6:
            return WithOk(Bytes{0x03, 0x01});
        case 0xCA:
            return WithOk(Bytes(45, 0x21));
        case 0x32:
            return WithOk(m_policy);
        case 0x20:
            return Status(0x9000);
        default:
            return Status(0x6D00);
        }
    }

    std::map<uint16_t, Bytes> m_files;
    Bytes m_policy;
    bool m_shortReadsOk = false;
    const Bytes* m_current = nullptr;
    size_t m_commands = 0;
};

constexpr int kMaxObjects = 40;

void WalkObjects(CProfile& profile, PinRecord* pin)
{
    uint64_t type = 0, flags = 0, counter = 0;
    CardPath path;
    ProfileBytes id, label, application, objectId;
    for (int i = 0;
         i < kMaxObjects && profile.LoadCertificates(&type, &path, &id, &label, &flags, &counter) == CKR_OK;
         ++i)
        FUZZ_CHECK(path.valueHeld == 1 && path.value != nullptr && path.valueLength <= ACS_INFO_ROOM &&
                   id.length <= 0x100 && label.length <= 0x100);
    WalkKeys(profile, pin, kMaxObjects);
    counter = 0;
    uint8_t value[80];
    for (int i = 0; i < kMaxObjects && profile.LoadDataObjects(&type, &path, &label, &application, &objectId,
                                                               &flags, &counter, pin) == CKR_OK;
         ++i)
    {
        CardSpan span{path.size, value};
        if (profile.ReadObjectData(&path, &span, pin, 0) == CKR_OK)
            FUZZ_CHECK(span.length <= path.size);
    }
}

void Acs(const uint8_t* data, size_t size)
{
    AcsReader reader(data, size);
    CCardACS card(&reader);
    static const uint8_t kAtr[] = {0x3B, 0x95, 0x95, 0x40, 0xFF, 0xAE, 0x01, 0x03, 0x00, 0x00};
    card.Initialize(kAtr, sizeof kAtr);
    CCache cache;
    std::unique_ptr<CProfile> profile(MakeProfileACS(&card, &cache, nullptr, 0, 0));
    if (!profile || profile->Initialize() != CKR_OK)
        return;
    char text[64] = {};
    FUZZ_CHECK(profile->GetTokenLabel(CARD_PIN_USER1, text, 32, true) != CKR_OK ||
               std::strlen(static_cast<CProfileACS*>(profile.get())->tokenLabel) <= ACS_LABEL_MAX);
    PinInfo info;
    profile->GetPinInfo(CARD_PIN_USER1, &info);
    PinRecord pin;
    pin.pinType = CARD_PIN_USER1;
    pin.SetValue(reinterpret_cast<const uint8_t*>("1234"), 4);
    WalkObjects(*profile, &pin);
    if (profile->VerifyPin(&pin, true) == CKR_OK)
        WalkObjects(*profile, &pin);
}

// A token's objects read as the token reads them: the certificates with
// their values, the keys, the data objects with their values.
void WalkReadingValues(CProfile& profile, PinRecord* pin)
{
    uint64_t type = 0, flags = 0, counter = 0;
    CardPath path;
    ProfileBytes id, label, application, objectId;
    static uint8_t value[0x4000];
    for (int i = 0;
         i < kMaxObjects && profile.LoadCertificates(&type, &path, &id, &label, &flags, &counter) == CKR_OK;
         ++i)
    {
        CardSpan span{sizeof value, value};
        if (profile.ReadObjectData(&path, &span, pin, 1) == CKR_OK)
            FUZZ_CHECK(span.length <= sizeof value);
    }
    WalkKeys(profile, pin, kMaxObjects);
    counter = 0;
    for (int i = 0; i < kMaxObjects && profile.LoadDataObjects(&type, &path, &label, &application, &objectId,
                                                               &flags, &counter, pin) == CKR_OK;
         ++i)
    {
        path.valueHeld = 0;
        CardSpan span{sizeof value, value};
        if (profile.ReadObjectData(&path, &span, pin, 0) == CKR_OK)
            FUZZ_CHECK(span.length <= sizeof value);
    }
}

// The EstEID card of generation 3 (its application and version come
// first), read as the token reads it: certificates (their values), keys,
// data objects.
void EstEid(const uint8_t* data, size_t size)
{
    static const uint8_t kAtr[] = {0x3B, 0xFA, 0x18, 0x00, 0x00, 0x80, 0x31, 0xFE, 0x45, 0xFE,
                                   0x65, 0x49, 0x44, 0x20, 0x2F, 0x20, 0x50, 0x4B, 0x49, 0x03};
    fuzz_cards::AnswerReader reader(data, size);
    CCardEstEID card(&reader, kAtr, sizeof kAtr);
    std::unique_ptr<CProfile> profile(CreateProfileEstEID(&card, nullptr));
    if (!profile || profile->SelectApplication(nullptr) != CKR_OK || profile->Initialize() != CKR_OK)
        return;
    char text[64] = {};
    profile->GetTokenLabel(CARD_PIN_USER2, text, 32, true);
    uint64_t length = 32;
    if (profile->GetSerialNumber(text, &length) == CKR_OK)
        FUZZ_CHECK(length <= 32);
    PinRecord pin;
    pin.pinType = CARD_PIN_USER1;
    pin.SetValue(reinterpret_cast<const uint8_t*>("1234"), 4);
    WalkReadingValues(*profile, &pin);
}

// The bytes as a public data record: references within them, an encoding
// within its room that decodes again.
void BuypassRecordCodec(const uint8_t* bytes, size_t length)
{
    BuypassPublicRefs refs;
    if (!CProfileBuypass::DecodePublicData(bytes, length, &refs))
        return;
    for (const BuypassPublicRef& ref :
         {refs.product, refs.dates[0], refs.dates[1], refs.dates[2], refs.octets})
        FUZZ_CHECK(ref.offset + ref.length <= length);
    uint8_t out[BUYPASS_PUBLIC_SIZE] = {};
    uint8_t work[BUYPASS_PUBLIC_ROOM];
    uint64_t encoded = 0;
    if (!CProfileBuypass::EncodePublicData(bytes, refs, out, &encoded, work))
        return;
    FUZZ_CHECK(encoded <= BUYPASS_PUBLIC_ROOM);
    BuypassPublicRefs again;
    FUZZ_CHECK(CProfileBuypass::DecodePublicData(out, encoded, &again));
    FUZZ_CHECK(again.octets.length == refs.octets.length);
}

// The Buypass application, named by the EF(DIR) record of the first frame.
void Buypass(const uint8_t* data, size_t size)
{
    Frames frames(data, size);
    const uint8_t* record = nullptr;
    size_t recordLength = 0;
    if (!frames.Next(&record, &recordLength))
        return;
    fuzz_cards::AnswerReader reader(frames.Rest(), frames.Left());
    BuypassRecordCodec(record, recordLength);
    CCardBuypass card(&reader);
    ProfileSetPinExpire("90");
    std::unique_ptr<CProfile> profile(MakeProfileBuypass(&card, nullptr, record, recordLength, 0));
    if (!profile || profile->Initialize() != CKR_OK)
        return;
    auto* buypass = static_cast<CProfileBuypass*>(profile.get());
    // What the card gave: every element within the record's 100 bytes.
    const BuypassPublicRef* const refs[] = {&buypass->publicRefs.product, &buypass->publicRefs.dates[0],
                                            &buypass->publicRefs.dates[1], &buypass->publicRefs.dates[2],
                                            &buypass->publicRefs.octets};
    for (const BuypassPublicRef* ref : refs)
        FUZZ_CHECK(ref->offset + ref->length <= BUYPASS_PUBLIC_SIZE);
    uint8_t requests[BUYPASS_REQUESTS_LENGTH];
    uint64_t requestsLength = sizeof requests;
    if (buypass->ReadRequestInfo(requests, &requestsLength) == CKR_OK)
        FUZZ_CHECK(requestsLength == BUYPASS_REQUESTS_LENGTH);
    for (const uint8_t type : {CARD_PIN_USER1, CARD_PIN_USER2, CARD_PIN_USER3, CARD_PIN_USER4})
    {
        buypass->IsPinExpired(type);
        ProfileBytes date;
        FUZZ_CHECK(buypass->GetLastPinUpdate(type, &date) && date.length == BUYPASS_DATE_LENGTH);
    }
    FUZZ_CHECK(buypass->pocketCount <= BUYPASS_POCKETS);
    FUZZ_CHECK(std::strlen(buypass->labelText) <= BUYPASS_LABEL_MAX);
    char text[64] = {};
    static const uint8_t kTypes[] = {CARD_PIN_USER1, CARD_PIN_USER2, CARD_PIN_USER3,
                                     CARD_PIN_USER1 | CARD_PIN_UNBLOCK};
    for (const uint8_t type : kTypes)
    {
        PinInfo info;
        if (profile->GetPinInfo(type, &info) == CKR_OK)
            FUZZ_CHECK(std::strlen(info.label) < sizeof info.label);
        profile->GetTokenLabel(type, text, 32, true);
    }
    profile->GetSerialNumberPadded(text, 32);
    PinRecord pin;
    pin.pinType = CARD_PIN_USER1;
    pin.reference = 0x80;
    pin.SetValue(reinterpret_cast<const uint8_t*>("1234"), 4);
    WalkReadingValues(*profile, &pin);
}

void Mifare(const uint8_t* data, size_t size)
{
    fuzz_cards::Frames frames(data, size);
    std::vector<uint8_t> parts[3];
    for (std::vector<uint8_t>& part : parts)
    {
        const uint8_t* frame = nullptr;
        size_t length = 0;
        if (frames.Next(&frame, &length))
            part.assign(frame, frame + length);
    }
    const std::vector<uint8_t>& text = parts[0];
    const std::vector<uint8_t>& list = parts[1];
    const std::vector<uint8_t>& rest = parts[2];
    fuzz_cards::QuietReader reader;
    CCard card(&reader);
    CCache cache;
    CProfileMifare profile(&card, &cache);
    const char* names[] = {"Public", "Private"};
    for (int i = 0; i < 2; ++i)
    {
        MifareValue& record = profile.values[i];
        std::strcpy(record.name, names[i]);
        record.isPrivate = i == 1;
        std::memset(record.value, 0, sizeof record.value);
        if (!text.empty())
            std::memcpy(record.value, text.data(), std::min(text.size(), sizeof record.value));
        MifareDecodeValue(record.value, sizeof record.value);
        FUZZ_CHECK(strnlen(record.value, sizeof record.value) < sizeof record.value);
    }
    profile.loggedIn = true;
    const bool isPrivate = !list.empty() && (list[0] & 1) != 0;
    if (list.size() > 1)
        profile.SetValueList(isPrivate, list.data() + 1, list.size() - 1);
    const uint64_t room = rest.empty() ? 64 : rest[0] * 8u;
    for (bool which : {false, true})
    {
        std::vector<uint8_t> out(room + 1);
        uint64_t length = room;
        profile.GetValueList(which, room != 0 ? out.data() : nullptr, &length);
        FUZZ_CHECK(length <= room);
    }
}

// The GemSAFE files by their paths; every application and directory
// answers SELECT.
class GemSafeFileCard : public fuzz_cards::FileCard
{
public:
    GemSafeFileCard(CReader* reader, uint32_t type) : FileCard(reader, nullptr, 0) { typeCode = type; }
    CK_RV SelectAID(const uint8_t*, uint64_t, CardSpan*) override { return CKR_OK; }
    CK_RV SelectFile(CardPath* path, CardSpan* response, CardSpan* fci) override
    {
        if (path != nullptr && path->length >= 2 && path->path[0] == 0x3F && path->path[1] == 0x00 &&
            files.count(fuzz_cards::Hex(path->path, path->length)) == 0)
            return CKR_OK;
        return FileCard::SelectFile(path, response, fci);
    }
    CK_RV GetSerialNumber(char* text, uint64_t* length) override
    {
        if (*length < 8)
            return CKR_BUFFER_TOO_SMALL;
        std::memcpy(text, "GS000001", 8);
        *length = 8;
        return CKR_OK;
    }
};

void GemSafeAndSeis(const uint8_t* data, size_t size)
{
    Frames frames(data, size);
    const Bytes choice = frames.Next();
    static const uint32_t kTypes[] = {12, 13, 14};
    const uint32_t type = kTypes[choice.empty() ? 2 : choice[0] % 3];
    fuzz_cards::QuietReader reader;
    GemSafeFileCard card(&reader, type);
    for (const char* path : {"0003", "0004", "0002", "3F001000"})
        card.files[path] = frames.Next();
    CCache cache;
    std::unique_ptr<CProfile> profile(CreateProfileGemSafe(&card, &cache));
    if (!profile)
        return;
    profile->Initialize();
    char text[33] = {};
    FUZZ_CHECK(profile->GetTokenLabel(CARD_PIN_USER1, text, 32, false) == CKR_OK);
    PinInfo info;
    profile->GetPinInfo(CARD_PIN_USER1, &info);
    PinRecord pin;
    pin.pinType = CARD_PIN_USER1;
    pin.SetValue(reinterpret_cast<const uint8_t*>("1234"), 4);
    // The certificates' values lie in the profile's copies of the tables:
    // reading them whole shows a bad bound under AddressSanitizer.
    WalkReadingValues(*profile, &pin);
    if (profile->VerifyPin(&pin, true) == CKR_OK)
        WalkReadingValues(*profile, &pin);

    CProfileSeis seis(&card, &cache);
    seis.GetSerialNumberPadded(text, 16);
    const Bytes& number = card.files["3F001000"];
    std::string digits;
    if (SeisDecodeNumber(number.data(), number.size(), &digits))
        FUZZ_CHECK(digits.size() <= 31);
}

// The Taglio profile over card answers: the properties, the container map
// and the custom data info file as the card gives them, every listing and
// the data objects read back.
void Taglio(const uint8_t* data, size_t size)
{
    static const uint8_t kAtr[] = {0x3B, 0xFA, 0x18, 0x00, 0xFF, 0x81, 0x31, 0xFE, 0x45, 0x4A,
                                   0x43, 0x4F, 0x50, 0x34, 0x31, 0x56, 0x32, 0x32, 0x31, 0x1D};
    fuzz_cards::AnswerReader reader(data, size);
    CCardTaglio card(&reader, kAtr, sizeof kAtr);
    std::unique_ptr<CProfile> profile(MakeProfileTaglio(&card, nullptr, nullptr, 0, 0));
    if (!profile || profile->Initialize() != CKR_OK)
        return;
    auto* taglio = static_cast<CProfileTaglio*>(profile.get());
    FUZZ_CHECK(taglio->containerCount <= kTaglioContainers && taglio->containers.size() == kTaglioContainers);
    PinRecord pin;
    pin.pinType = CARD_PIN_USER1;
    pin.SetValue(reinterpret_cast<const uint8_t*>("1234"), 4);
    WalkReadingValues(*profile, &pin);
    FUZZ_CHECK(taglio->customData.entries.size() <= kCustomDataEntriesMax);
}

// Every reader of the minidriver and PrimeMD records over one file.
void PrimeMdRecords(const Bytes& file)
{
    const uint8_t* bytes = file.data();
    const uint64_t length = file.size();
    CardCacheFile cf;
    if (cf.Parse(bytes, length))
        FUZZ_CHECK(length == kCardCacheFileSize);
    for (const ContainerMapRecord& record : ParseContainerMap(bytes, length))
    {
        FUZZ_CHECK(record.NameText().size() <= kContainerNameChars);
        std::vector<uint8_t> id;
        std::string name;
        if (PrimeMdIdFromName(record.NameText(), &id) &&
            PrimeMdNameFromId(id.data(), id.size(), &name) == CKR_OK)
            FUZZ_CHECK(name.size() <= kContainerNameChars);
        if (TaglioIdFromName(record.NameText(), 40, &id) == CKR_OK)
            FUZZ_CHECK(id.size() <= 40);
    }
    CustomDataInfo info;
    if (ParseCustomDataInfo(bytes, length, &info))
    {
        FUZZ_CHECK(info.entries.size() <= kCustomDataEntriesMax);
        std::vector<uint8_t> encoded;
        if (EncodeCustomDataInfo(info, &encoded) == CKR_OK)
            FUZZ_CHECK(encoded.size() <= kCustomDataInfoRoom);
    }
    uint8_t used = 0;
    FUZZ_CHECK(ParsePrimeMdFileList(bytes, length, &used).size() <= length / 21);
    FUZZ_CHECK(ParsePrimeMdTokenInfo(bytes, length).size() <= 32);
    PrimeMdDataRecord record;
    if (ParsePrimeMdDataRecord(bytes, length, &record))
        FUZZ_CHECK(record.value.size() <= length);
    FUZZ_CHECK(ParsePrimeMdLabels(bytes, length).size() <= length / 5);
    FUZZ_CHECK(ParsePrimeMdKeyInfo(bytes, length).size() == length / 11);
    FUZZ_CHECK(ParsePrimeMdKeyMap(bytes, length).size() == length / 8);
    // The writing side re-encodes what it read from the card: the encoding
    // reads back as the same records.
    const std::vector<PrimeMdKeyInfo> keyInfo = ParsePrimeMdKeyInfo(bytes, length);
    const std::vector<uint8_t> keyInfoBytes = EncodePrimeMdKeyInfo(keyInfo);
    FUZZ_CHECK(ParsePrimeMdKeyInfo(keyInfoBytes.data(), keyInfoBytes.size()).size() == keyInfo.size());
    const std::vector<PrimeMdKeyMapEntry> keyMap = ParsePrimeMdKeyMap(bytes, length);
    const std::vector<uint8_t> keyMapBytes = EncodePrimeMdKeyMap(keyMap);
    FUZZ_CHECK(keyMapBytes.size() == 8 * keyMap.size());
    const std::vector<PrimeMdFileEntry> files = ParsePrimeMdFileList(bytes, length, &used);
    const std::vector<uint8_t> listBytes = EncodePrimeMdFileList(files);
    FUZZ_CHECK(ParsePrimeMdFileList(listBytes.data(), listBytes.size(), &used).size() == files.size());
    if (ParsePrimeMdDataRecord(bytes, length, &record))
    {
        std::vector<uint8_t> encoded;
        PrimeMdDataRecord again;
        if (EncodePrimeMdDataRecord(record, &encoded))
            FUZZ_CHECK(ParsePrimeMdDataRecord(encoded.data(), encoded.size(), &again) &&
                       again.value == record.value && again.label == record.label);
    }
    const std::vector<uint8_t> labelBytes = EncodePrimeMdLabels(ParsePrimeMdLabels(bytes, length));
    FUZZ_CHECK(ParsePrimeMdLabels(labelBytes.data(), labelBytes.size()).size() <=
               ParsePrimeMdLabels(bytes, length).size());
    FUZZ_CHECK(ParsePrimeMdCredentials(bytes, length).size() <= kPrimeMdCredentials);
    FUZZ_CHECK(ParsePrimeMdPolicies(bytes, length).size() <= kPrimeMdCredentials);
}

void PrimeMd(const uint8_t* data, size_t size)
{
    static const uint8_t kAtr[] = {0x3B, 0x7F, 0x96, 0x00, 0x00, 0x80, 0x31, 0x80, 0x65, 0xB0,
                                   0x84, 0x41, 0x3D, 0xF6, 0x12, 0x0F, 0xFE, 0x82, 0x90, 0x00};
    Frames frames(data, size);
    const Bytes version = frames.Next();
    fuzz_cards::QuietReader reader;
    std::unique_ptr<CCard> made = CreateCardGemplus(&reader, kAtr, sizeof kAtr);
    auto* md = dynamic_cast<CCardGemaltoIDPrimeMD*>(made.get());
    if (md == nullptr)
        return;
    CProfilePrimeMD profile(md, nullptr);
    profile.versionMajor = 4;
    profile.versionMinor = version.empty() ? 40 : version[0];
    for (uint16_t fileId : {0x0202, 0x0001, 0x0002, 0x0005, 0x0004, 0x0003, 0x0101, 0x0204, 0xA000})
    {
        const Bytes file = frames.Next();
        PrimeMdRecords(file);
        if (fileId == 0xA000)
            profile.labels = ParsePrimeMdLabels(file.data(), file.size());
        else
            profile.ParseCardFile(fileId, file.data(), file.size());
    }
    profile.labelsRead = true;
    char label[64] = {};
    profile.GetTokenLabel(CARD_PIN_USER2, label, 32, true);
    FUZZ_CHECK(profile.GetPinCount() <= 3);
    for (uint8_t type : {CARD_PIN_USER1, CARD_PIN_USER2, CARD_PIN_USER3, CARD_PIN_USER4, CARD_PIN_SO, 0x41u})
    {
        PinInfo info;
        profile.GetPinInfo(type, &info);
    }
    PinRecord pin;
    pin.pinType = CARD_PIN_USER1;
    pin.SetValue(reinterpret_cast<const uint8_t*>("1234"), 4);
    uint64_t type = 0, flags = 0, counter = 0;
    CardPath path;
    ProfileBytes id, objectLabel, application, objectId;
    for (int i = 0; i < kMaxObjects &&
                    profile.LoadCertificates(&type, &path, &id, &objectLabel, &flags, &counter) == CKR_OK;
         ++i)
        FUZZ_CHECK(path.length == 4);
    WalkKeys(profile, &pin, kMaxObjects);
    counter = 0;
    for (int i = 0;
         i < kMaxObjects && profile.LoadDataObjects(&type, &path, &objectLabel, &application, &objectId,
                                                    &flags, &counter, nullptr) == CKR_OK;
         ++i)
        FUZZ_CHECK(path.length <= CARD_PATH_INLINE);
}

void DotNet(const uint8_t* data, size_t size)
{
    Frames frames(data, size);
    const Bytes map = frames.Next();
    for (const ContainerMapRecord& record : ParseContainerMap(map.data(), map.size()))
        for (bool both : {false, true})
        {
            std::vector<uint8_t> id;
            bool utf8 = false;
            if (!DotNetKeyIdFromName(record.name, both, &id, &utf8))
                continue;
            FUZZ_CHECK(id.size() <= kDotNetKeyIdMax);
            uint16_t name[kContainerNameChars] = {};
            std::vector<uint8_t> back;
            if (!id.empty() && DotNetNameFromKeyId(id.data(), id.size(), name))
                FUZZ_CHECK(DotNetKeyIdFromName(name, false, &back, &utf8) && back == id);
        }
    const Bytes info = frames.Next();
    CustomDataInfo custom;
    if (ParseCustomDataInfo(info.data(), info.size(), &custom))
        FUZZ_CHECK(custom.entries.size() <= kCustomDataEntriesMax);
    const Bytes value = frames.Next();
    const DotNetLabels labels = ParseDotNetLabels(value.data(), value.size());
    FUZZ_CHECK(labels.token.size() < 32 && labels.manufacturer.size() < 32);
    const Bytes version = frames.Next();

    static const uint8_t kAtr[] = {0x3B, 0x16, 0x96, 0x41, 0x73, 0x74, 0x72, 0x69, 0x64};
    fuzz_cards::QuietReader reader;
    CCardDotNet card(&reader, kAtr, sizeof kAtr);
    card.versionMajor = version.empty() ? 7 : version[0];
    CProfileDotNet profile(&card, nullptr);
    profile.tokenLabel = labels.token;
    profile.roleLabels = labels.roles;
    profile.LoadRoles();
    FUZZ_CHECK(profile.GetPinCount() <= 4);
    for (uint8_t type : {CARD_PIN_USER1, CARD_PIN_USER2, CARD_PIN_USER3, CARD_PIN_USER4, CARD_PIN_SO, 0x41u})
    {
        PinInfo info;
        uint8_t reference = 0;
        profile.GetPinInfo(type, &info);
        if (profile.GetPinReference(type, &reference) == CKR_OK)
            FUZZ_CHECK(reference != 0);
        char label[32];
        profile.GetTokenLabel(type, label, sizeof label, true);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    static const bool ready = []
    {
        fuzz_cards::PrivateFolder();
        return true;
    }();
    (void)ready;
    // The layout by the first byte; further layouts take their own values.
    switch (data[0])
    {
    case 1:
        EstEid(data + 1, size - 1);
        break;
    case 2:
        Buypass(data + 1, size - 1);
        break;
    case 3:
        Mifare(data + 1, size - 1);
        break;
    case 4:
        GemSafeAndSeis(data + 1, size - 1);
        break;
    case 5:
        PrimeMd(data + 1, size - 1);
        break;
    case 6:
        DotNet(data + 1, size - 1);
        break;
    case 7:
        Taglio(data + 1, size - 1);
        break;
    default:
        Acs(data + 1, size - 1);
        break;
    }
    return 0;
}
