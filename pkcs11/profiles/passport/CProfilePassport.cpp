// The ePassport layout (see CProfilePassport.h).
#include "pkcs11/profiles/passport/CProfilePassport.h"

#include "foundation/trace/Trace.h"
#include "pkcs11/cards/CardTypes.h"
#include "pkcs11/profiles/ProfileFeatures.h"

#include <cstring>
#include <new>

namespace
{

constexpr const char* kPassportLabel = "ePassport";
constexpr const char* kPassportSerial = "111112222233333";
// A nominal size put on each listed file without asking the chip, so it says nothing about how
// long a file really is.
constexpr uint64_t kPassportObjectSize = 65536;
// Private, shown under the security officer's PIN.
constexpr uint64_t kPassportObjectFlags = kObjectPrivate | CARD_PIN_SO;

struct PassportFile
{
    const char* label;
    // The two-byte file identifier, used both as the path of the listed object and as the key by
    // which a read finds this row again.
    uint8_t id[2];
    // Whether the content may go to the trace data files: DG1 and DG2 hold
    // the holder's MRZ and face and never do.
    bool traced;
};

// LoadDataObjects uses its counter as the index into this table, so the row order is the order in
// which the objects are listed, and a row added here is listed without further change.
const PassportFile kPassportFiles[] = {
    {"EF.COM", {0x01, 0x1E}, true},
    {"EF.SOD", {0x01, 0x1D}, true},
    {"EF.DG1", {0x01, 0x01}, false},
    {"EF.DG2", {0x01, 0x02}, false},
};

ProfileBytes PassportText(const char* text)
{
    // The length leaves out the terminating zero: "EF.COM" gives 6 bytes.
    return ProfileBytes{std::strlen(text), reinterpret_cast<const uint8_t*>(text)};
}

// Compares the whole path with the two-byte identifiers. A path of another length gives null, as
// does an unknown identifier.
const PassportFile* FindPassportFile(const CardPath* path)
{
    if (path->path == nullptr || path->length != 2)
        return nullptr;
    for (const PassportFile& file : kPassportFiles)
        if (std::memcmp(path->path, file.id, 2) == 0)
            return &file;
    return nullptr;
}

// The text left-aligned, blank-padded to the width (a PKCS#11 field).
CK_RV PassportField(const char* text, char* field, uint64_t width)
{
    const uint64_t length = std::strlen(text);
    // A text that does not fit is refused before the field is touched, not cut. With width 32,
    // "ePassport" gives 9 characters and 23 blanks, and no terminating zero is written.
    if (field == nullptr || length > width)
        return CKR_BUFFER_TOO_SMALL;
    std::memset(field, ' ', width);
    std::memcpy(field, text, length);
    return CKR_OK;
}

} // namespace

CProfilePassport::CProfilePassport(CCardPassport* passport, CCache* cardCache) : CProfile(passport, cardCache)
{
    profileId = PROFILE_ID_PASSPORT;
}

CProfile* MakeProfilePassport(CCard* card, CCache* cache, const uint8_t*, uint64_t, uint32_t)
{
    // A card of another driver, or a null card, makes the cast null. Null also stands for lack of
    // memory, and Initialize has not yet run on the profile returned.
    auto* passport = dynamic_cast<CCardPassport*>(card);
    if (passport == nullptr)
        return nullptr;
    return new (std::nothrow) CProfilePassport(passport, cache);
}

CK_RV CProfilePassport::Initialize()
{
    const CK_RV rv = CProfile::Initialize();
    if (rv != CKR_OK)
        TraceWrite("ProfilePassport - Generic initialize failed");
    return rv;
}

CK_RV CProfilePassport::GetTokenLabel(uint8_t, char* out, uint64_t size, bool)
{
    return PassportField(kPassportLabel, out, size);
}

CK_RV CProfilePassport::GetSerialNumberPadded(char* field, uint64_t width)
{
    return PassportField(kPassportSerial, field, width);
}

CK_RV CProfilePassport::GetPinInfo(uint8_t, PinInfo* info)
{
    if (info == nullptr)
        return CKR_ARGUMENTS_BAD;
    *info = PinInfo();
    info->minimumLength = 0;
    info->maximumLength = 100;
    info->storedLength = 0;
    info->padByte = 0;
    info->flags = PIN_FLAG_INITIALIZED | PIN_FLAG_UNBLOCK_DISABLED | PIN_FLAG_CHANGE_DISABLED;
    return CKR_OK;
}

CK_RV CProfilePassport::LoadDataObjects(uint64_t* cardId, CardPath* path, ProfileBytes* label,
                                        ProfileBytes* application, ProfileBytes* objectId, uint64_t* flags,
                                        uint64_t* counter, PinRecord*)
{
    // The counter moves on before the range check, so the caller starts it at 0 and passes it back
    // untouched. At 4 the error ends the listing, with the other outputs left as they were.
    const uint64_t n = (*counter)++;
    if (n >= sizeof kPassportFiles / sizeof kPassportFiles[0])
        return CKR_DEVICE_ERROR;
    const PassportFile& file = kPassportFiles[n];
    *cardId = PROFILE_DATA_OBJECT_ID;
    *path = CardPath();
    path->SetPath(file.id, sizeof file.id);
    path->size = kPassportObjectSize;
    *label = PassportText(file.label);
    *application = PassportText(kPassportLabel);
    *objectId = ProfileBytes{};
    *flags = kPassportObjectFlags;
    return CKR_OK;
}

CK_RV CProfilePassport::ReadObjectData(CardPath* path, CardSpan* output, PinRecord* pin, uint8_t)
{
    if (path == nullptr || output == nullptr || pin == nullptr)
        return CKR_ARGUMENTS_BAD;
    // A PIN given with its value (not yet verified) runs BAC first; a login
    // already did when the value is empty.
    if (pin->pinType != CARD_PIN_NONE && (!pin->verified || pin->length != 0))
    {
        // PreparePin works on the same record that the driver then gets, so it must run first. A
        // failure of either returns before the file is read.
        CK_RV rv = PreparePin(pin);
        if (rv == CKR_OK)
            rv = card->VerifyPin(pin);
        if (rv != CKR_OK)
            return rv;
    }
    const CK_RV rv = card->ReadFile(path, output, pin, 0);
    if (rv != CKR_OK)
    {
        TraceWrite("ProfilePassport - Failed to read file");
        return rv;
    }
    // A path that is not in the table gives null here and is kept out of the trace files, just as
    // an untraced row is.
    const PassportFile* file = FindPassportFile(path);
    if (file != nullptr && file->traced)
        TraceWriteDataFile(file->label, output->data, output->length);
    return CKR_OK;
}
