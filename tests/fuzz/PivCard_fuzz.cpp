// Fuzz target of the reading of PIV cards: the PIV drivers (plain PIV,
// YubiKey, Feitian; the first byte chooses) and the PIV profile over a card
// whose data objects are the input.  The rest of the input is frames in
// pairs (CardFakes.h Frames): a key and an answer.  A key of one or three
// bytes is the tag of a data object, which GET DATA gets (discovery object,
// CCC, CHUID, key history, certificate containers, security object, ...);
// a key 00 INS is the answer to every other command of that instruction
// (the application's select answer, generate-key answers, the management
// key's witness, version and serial commands).  Answers longer than 256
// bytes come in chunks through GET RESPONSE, as a card sends them.  The
// profile is set up and its objects are enumerated and read, then keys are
// generated through the profile and the driver.
#include "pkcs11/cards/piv/CCardPIV.h"
#include "pkcs11/profiles/piv/CProfilePIV.h"
#include "tests/fuzz/CardFakes.h"
#include "tests/fuzz/FuzzTarget.h"
#include "tests/fuzz/ProfileWalk.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

namespace
{

using fuzz_cards::Bytes;
using fuzz_cards::Frames;

class PivReader : public CReader
{
public:
    PivReader(const uint8_t* data, size_t size)
    {
        Frames frames(data, size);
        while (!frames.AtEnd())
        {
            const Bytes key = frames.Next();
            m_answers.emplace(key, frames.Next());
        }
        SetKind(READER_KIND_PCSC);
        SetNames("Fuzz Reader 0", "Fuzz");
        SetSendCallback(&PivReader::Send, this, 1, 255);
        Initialize();
    }
    ~PivReader() override { StopDelayThread(); }

private:
    static CK_RV Send(void* user, const uint8_t* command, uint64_t length, uint8_t* response,
                      uint64_t* responseLength, uint32_t)
    {
        PivReader* self = static_cast<PivReader*>(user);
        if (++self->m_commands > kMaxCommands || length < 4 || *responseLength < 2)
            return CKR_DEVICE_ERROR;
        const uint8_t ins = command[1];
        if (ins == 0xC0)
            return self->NextChunk(response, responseLength);
        self->m_pending.clear();
        self->m_sent = 0;
        Bytes key = {0x00, ins};
        if (ins == 0xCB)
        {
            // 5C, the tag's length, the tag: behind the header and Lc.
            key.clear();
            if (length >= 7 && command[5] == 0x5C && command[6] <= 3 && length >= 7u + command[6])
                key.assign(command + 7, command + 7 + command[6]);
        }
        auto found = self->m_answers.find(key);
        if (found == self->m_answers.end())
        {
            response[0] = ins == 0xCB ? 0x6A : 0x90;
            response[1] = ins == 0xCB ? 0x82 : 0x00;
            *responseLength = 2;
            return CKR_OK;
        }
        self->m_pending = found->second;
        return self->NextChunk(response, responseLength);
    }

    // The next chunk of the pending answer: up to 256 bytes and 61 xx while
    // more is left, else 90 00.
    CK_RV NextChunk(uint8_t* response, uint64_t* responseLength)
    {
        const size_t left = m_pending.size() - m_sent;
        const size_t chunk = std::min<size_t>({left, 256, static_cast<size_t>(*responseLength - 2)});
        if (chunk != 0)
            std::memcpy(response, m_pending.data() + m_sent, chunk);
        m_sent += chunk;
        const size_t more = m_pending.size() - m_sent;
        response[chunk] = more != 0 ? 0x61 : 0x90;
        response[chunk + 1] = more != 0 ? static_cast<uint8_t>(std::min<size_t>(more, 256)) : 0x00;
        *responseLength = chunk + 2;
        return CKR_OK;
    }

    static constexpr size_t kMaxCommands = 4096;
    std::map<Bytes, Bytes> m_answers;
    Bytes m_pending;
    size_t m_sent = 0;
    size_t m_commands = 0;
};

constexpr int kMaxObjects = 100;

void Walk(CProfilePIV& profile, CCardPIV& card)
{
    profile.SelectApplication(nullptr);
    if (profile.Initialize() != CKR_OK)
        return;
    char text[80] = {};
    profile.GetTokenLabel(CARD_PIN_USER1, text, 64, false);
    profile.GetManufacturerId(text, 32);
    uint64_t length = 32;
    if (profile.GetSerialNumber(text, &length) == CKR_OK)
        FUZZ_CHECK(length <= 32);
    profile.CheckUpdateCounter();
    PinInfo info;
    profile.GetPinInfo(CARD_PIN_USER1, &info);

    PinRecord pin;
    pin.pinType = CARD_PIN_USER1;
    pin.reference = 0x80;
    pin.SetValue(reinterpret_cast<const uint8_t*>("123456"), 6);
    uint64_t type = 0, flags = 0, counter = 0;
    CardPath path;
    ProfileBytes id, label, application, objectId;
    WalkKeys(profile, &pin, kMaxObjects);
    for (int i = 0;
         i < kMaxObjects && profile.LoadCertificates(&type, &path, &id, &label, &flags, &counter) == CKR_OK;
         ++i)
        FUZZ_CHECK(path.valueHeld == 0 || path.value != nullptr || path.valueLength == 0);
    counter = 0;
    static std::vector<uint8_t> value(0x10000);
    for (int i = 0; i < kMaxObjects && profile.LoadDataObjects(&type, &path, &label, &application, &objectId,
                                                               &flags, &counter, &pin) == CKR_OK;
         ++i)
    {
        CardSpan span{value.size(), value.data()};
        if (profile.ReadObjectData(&path, &span, &pin, 0) == CKR_OK)
            FUZZ_CHECK(span.length <= value.size());
    }

    // Keys made on the card: the profile's way, then each algorithm through
    // the driver.
    PinRecord so;
    so.pinType = CARD_PIN_SO;
    static const char kManagementKey[] = "0x010203040506070801020304050607080102030405060708";
    so.SetValue(reinterpret_cast<const uint8_t*>(kManagementKey), sizeof kManagementKey - 1);
    auto key = std::make_unique<CardKeyRecord>();
    key->keyType = CARD_KEY_RSA;
    key->keySize = 2048;
    key->generateOnCard = 1;
    CardPath publicPath, privatePath;
    const uint8_t keyId = 0x9A;
    const ProfileBytes idBytes{1, &keyId};
    profile.GenerateKeyPair(CKK_RSA, &idBytes, &label, &label, 0, 0, &so, key.get(), &publicPath,
                            &privatePath);
    FUZZ_CHECK(key->modulusLength <= sizeof key->modulus);
    for (uint64_t bits : {1024u, 256u, 384u})
    {
        auto generated = std::make_unique<CardKeyRecord>();
        generated->keyType = bits >= 1024 ? CARD_KEY_RSA : CARD_KEY_EC;
        generated->keySize = bits;
        generated->keyReference = 0x9C;
        generated->generateOnCard = 1;
        if (card.GenerateKeyPair(generated.get()) == CKR_OK)
            FUZZ_CHECK(generated->modulusLength <= sizeof generated->modulus &&
                       generated->publicExponentLength <= sizeof generated->publicExponent &&
                       generated->coordinateSize <= CARD_KEY_COORDINATE_MAX);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    fuzz_cards::PrivateFolder();
    const uint8_t kind = data[0] % 3;
    PivReader reader(data + 1, size - 1);
    static const uint8_t kAtr[] = {0x3B, 0xF8, 0x13, 0x00, 0x00, 0x81, 0x31, 0xFE, 0x15,
                                   0x59, 0x75, 0x62, 0x69, 0x6B, 0x65, 0x79, 0x34, 0xD4};
    std::unique_ptr<CCard> made(kind == 1   ? CreateCardYubiKey(&reader, kAtr, sizeof kAtr)
                                : kind == 2 ? CreateCardFeitian(&reader, kAtr, sizeof kAtr)
                                            : CreateCardPIV(&reader, kAtr, sizeof kAtr));
    CCardPIV* card = dynamic_cast<CCardPIV*>(made.get());
    if (card == nullptr)
        return 0;
    card->Initialize(kAtr, sizeof kAtr);
    std::unique_ptr<CProfile> profile(MakeProfilePIV(card, nullptr, nullptr, 0, 0));
    if (CProfilePIV* piv = dynamic_cast<CProfilePIV*>(profile.get()))
        Walk(*piv, *card);
    return 0;
}
