// Fuzz target of the PKCS#15 profile's reading of a card: the input after
// its first byte is the card's file system (CardFakes.h FileCard: frames of
// path and content), and the first byte chooses
//   0  the PKCS#15 profile, 1 its ISO 7816-15 variant, 2 the GemSAFE V2
//      variant: set up from EF(DIR) 3F00 2F00 as the factory does, then
//      EF(ODF), EF(TokenInfo), every directory file and the objects
//      enumerated, EF(UnusedSpace) and the card update object read;
//   3  the profile factory: EF(DIR) read and its applications matched for
//      the indexes 0 to 2, each profile made walked as above;
//   4  the decoding of EF(UnusedSpace) content alone (the whole rest of the
//      input), and the file size of a select answer.
#include "pkcs11/profiles/ProfileFactory.h"
#include "pkcs11/profiles/pkcs15/CProfile7816_15.h"
#include "pkcs11/profiles/pkcs15/CProfilePKCS15.h"
#include "tests/fuzz/CardFakes.h"
#include "tests/fuzz/FuzzTarget.h"
#include "tests/fuzz/ProfileWalk.h"

#include <memory>
#include <vector>

namespace
{

using fuzz_cards::FileCard;
using fuzz_cards::QuietReader;

// Every object of a kind, as the token's object loading asks for them; the
// bound only stops an enumerator that never ends.
constexpr int kMaxObjects = 600;

void Walk(CProfile& profile)
{
    if (profile.Initialize() != CKR_OK)
        return;
    char text[80] = {};
    profile.GetTokenLabel(CARD_PIN_USER1, text, 64, false);
    uint64_t length = 32;
    profile.GetSerialNumber(text, &length);
    FUZZ_CHECK(length <= 32);
    profile.GetPinCount();
    for (uint8_t pinType : {CARD_PIN_USER1, CARD_PIN_USER2, CARD_PIN_SO})
    {
        PinInfo info;
        profile.GetPinInfo(pinType, &info);
    }
    profile.CheckUpdateCounter();

    PinRecord pin;
    pin.pinType = CARD_PIN_USER1;
    pin.SetValue(reinterpret_cast<const uint8_t*>("123456"), 6);
    profile.VerifyPin(&pin, false);

    uint64_t type = 0, flags = 0, counter = 0;
    CardPath path;
    ProfileBytes id, label, application, objectId;
    WalkKeys(profile, &pin, kMaxObjects);
    for (int i = 0;
         i < kMaxObjects && profile.LoadSecretKeys(&type, &path, &id, &label, &flags, &counter) == CKR_OK;
         ++i)
        FUZZ_CHECK(path.length <= CARD_PATH_INLINE);
    // The values of certificates and data objects are read as the token
    // reads them: by the path (with index and length) the object gave.
    static std::vector<uint8_t> value(0x10000);
    const auto read = [&](CardPath& objectPath)
    {
        FUZZ_CHECK(objectPath.length <= CARD_PATH_INLINE);
        CardSpan span{value.size(), value.data()};
        if (profile.ReadObjectData(&objectPath, &span, &pin, 0) == CKR_OK)
            FUZZ_CHECK(span.length <= value.size());
    };
    counter = 0;
    for (int i = 0;
         i < kMaxObjects && profile.LoadCertificates(&type, &path, &id, &label, &flags, &counter) == CKR_OK;
         ++i)
        read(path);
    counter = 0;
    for (int i = 0; i < kMaxObjects && profile.LoadDataObjects(&type, &path, &label, &application, &objectId,
                                                               &flags, &counter, &pin) == CKR_OK;
         ++i)
        read(path);

    if (CProfilePKCS15* pkcs15 = dynamic_cast<CProfilePKCS15*>(&profile))
    {
        pkcs15->GetLastUpdateTime();
        // EF(UnusedSpace) as the free-space bookkeeping reads it.
        if (pkcs15->HasUnusedSpace())
        {
            uint64_t size = value.size();
            auto list = std::make_unique<Pkcs15SpaceList>();
            if (pkcs15->ReadUnusedSpace(value.data(), &size) == CKR_OK &&
                pkcs15->DecodeUnusedSpaceFile(value.data(), size, list.get()) == CKR_OK)
            {
                FUZZ_CHECK(list->count <= PKCS15_MAX_UNUSED_SPACE);
                pkcs15->MergeUnusedSpace(list.get());
            }
        }
    }
}

// EF(DIR) as the card holds it, for a profile made without the factory.
const fuzz_cards::Bytes* EfDir(const FileCard& card)
{
    auto found = card.files.find("3F002F00");
    return found == card.files.end() ? nullptr : &found->second;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    fuzz_cards::PrivateFolder();
    const uint8_t choice = data[0] % 5;
    ++data;
    --size;
    if (choice == 4)
    {
        QuietReader reader;
        FileCard card(&reader, nullptr, 0);
        CProfilePKCS15 profile(&card, nullptr);
        auto list = std::make_unique<Pkcs15SpaceList>();
        if (profile.DecodeUnusedSpaceFile(data, size, list.get()) == CKR_OK)
        {
            FUZZ_CHECK(list->count <= PKCS15_MAX_UNUSED_SPACE);
            profile.MergeUnusedSpace(list.get());
            FUZZ_CHECK(list->count <= PKCS15_MAX_UNUSED_SPACE);
            std::vector<uint8_t> out(2 * size + 256);
            uint64_t outLength = out.size();
            if (profile.EncodeUnusedSpaceFile(list.get(), out.data(), &outLength, false) == CKR_OK)
                FUZZ_CHECK(outLength <= out.size());
        }
        FUZZ_CHECK(CProfile7816_15::FileSizeOfSelectAnswer(data, size) <= 0xFFFFFFFFu);
        return 0;
    }

    QuietReader reader;
    FileCard card(&reader, data, size);
    if (choice == 3)
    {
        // A card type the factory's type table does not decide.
        card.typeCode = CARD_TYPE_CARDOS;
        ProfileDetection run;
        for (uint64_t index = 0; index < 3; ++index)
        {
            std::unique_ptr<CProfile> profile(CreateProfile(&card, nullptr, index, run));
            if (!profile)
                break;
            Walk(*profile);
        }
        return 0;
    }
    if (choice == 2)
        card.typeCode = CARD_TYPE_GEMXPRESSO;
    const fuzz_cards::Bytes* dir = EfDir(card);
    std::unique_ptr<CProfile> profile(
        MakeProfilePKCS15(&card, nullptr, dir && !dir->empty() ? dir->data() : nullptr, dir ? dir->size() : 0,
                          choice == 0 ? PROFILE_VARIANT_PKCS15 : PROFILE_VARIANT_7816_15));
    if (profile)
        Walk(*profile);
    return 0;
}
