// The Buypass profile's objects: the enumerators, certificate import, key
// generation, the removal of pocket contents and the token reset (see
// CProfileBuypass.h).
#include "der/asn1/CDerKeyPair.h"
#include "der/asn1/Der.h"
#include "der/x509/CDerCert.h"
#include "foundation/trace/Trace.h"
#include "pkcs11/profiles/ProfileFeatures.h"
#include "pkcs11/profiles/buypass/CProfileBuypass.h"

#include <algorithm>
#include <cstring>

namespace
{

// First byte of a pocket file's path, with the pocket number as the second: the key of pocket 2 is
// 12 02 and its certificate is 13 02.
constexpr uint8_t kBpKeyFile = 0x12;
constexpr uint8_t kBpCertificateFile = 0x13;
const uint8_t kBpPocketCommandPath[] = {0x20, 0x10};
const uint8_t kBpDefaultPocketPath[] = {0x20, 0x30};
const uint8_t kBpUserFilePath[] = {0x30, 0x13};
const uint8_t kBpCardStatusPath[] = {0x30, 0x20};
// BpRefusedForUpinc compares a PIN's reference with this value before it falls back to the PIN's
// role.
const uint8_t kBpUpincReference = 0x81;

// The pocket commands written to 20 10.
constexpr uint8_t kBpKeyGenerationDone = 0x05;
constexpr uint8_t kBpCertificateImportDone = 0x00;

// The low 16 bits of the private and public key flags are clear, so the enumerators can OR in the
// PIN type of the pocket's role. The secret key value is used as it stands.
constexpr uint64_t kBpPrivateKeyFlags = 0x3CD50000;
constexpr uint64_t kBpPublicKeyFlags = 0x3C040000;
constexpr uint64_t kBpSecretKeyFlags = 0x5150001;
constexpr uint64_t kBpValueFromCard = 0x100000;
// Room for 100 characters and the NUL, which WriteUserName relies on when it searches the address.
constexpr uint64_t kBpEmailRoom = 101;

// Purpose bits of the directory record, by extended key usage.
struct BpPurposeRow
{
    // One bit of a 16-bit mask that UpdatePocketInfo collects and stores in two bytes of the
    // record.
    uint16_t bit;
    const char* oid;
};

// Rows are tested one by one, so several usages add up: 1.3.6.1.5.5.7.3.2 and
// 1.3.6.1.4.1.311.20.2.2 together give 0x0081.
const BpPurposeRow kBpPurposes[] = {
    {0x0001, "1.3.6.1.5.5.7.3.2"},      {0x0002, "1.3.6.1.5.5.7.3.3"},
    {0x0004, "1.3.6.1.5.5.7.3.4"},      {0x0008, "1.3.6.1.5.5.7.3.5"},
    {0x0010, "1.3.6.1.5.5.7.3.6"},      {0x0020, "1.3.6.1.5.5.7.3.7"},
    {0x0040, "1.3.6.1.4.1.311.10.3.4"}, {0x0080, "1.3.6.1.4.1.311.20.2.2"},
    {0x0100, "1.3.6.1.4.1.311.20.2.1"},
};
// Must stay equal to the table's bit for 1.3.6.1.4.1.311.20.2.2, because UpdatePocketInfo tests
// the finished mask with it to choose the default pocket.
constexpr uint16_t kBpSmartCardLogon = 0x0080;

// The result points at the caller's text and leaves out the NUL, so the text must stay alive as
// long as the result is used.
ProfileBytes BpText(const char* text)
{
    return ProfileBytes{std::strlen(text), reinterpret_cast<const uint8_t*>(text)};
}

CardPath BpPocketPath(uint8_t kind, uint8_t pocket)
{
    const uint8_t bytes[] = {kind, pocket};
    CardPath path;
    path.SetPath(bytes, sizeof bytes);
    return path;
}

// Taking the array by reference fixes its size at two, so a path of another length does not
// compile.
CardPath BpFilePath(const uint8_t (&bytes)[2])
{
    CardPath path;
    path.SetPath(bytes, 2);
    return path;
}

// The last byte of the key-usage bit string and the byte before it (0 when
// there is one byte); false without the extension.
bool BpKeyUsageBytes(CDerCert& certificate, uint8_t* last, uint8_t* before)
{
    const uint8_t* value = nullptr;
    uint64_t length = 0;
    DerValue octets;
    DerValue bits;
    // The extension holds an OCTET STRING around a BIT STRING, whose first content byte counts the
    // unused bits; that is why two bytes are the minimum. Contents 06 C0 give last C0 and before
    // 00, and 07 06 80 give last 80 and before 06. On false neither output is touched.
    if (certificate.GetExtension("2.5.29.15", &value, &length) != kDerOk ||
        DerGetTaggedValue(value, length, &octets, kDerTagOctetString) != kDerOk ||
        DerGetTaggedValue(octets.data, octets.length, &bits, kDerTagBitString) != kDerOk || bits.length < 2)
        return false;
    *last = bits.data[bits.length - 1];
    *before = bits.length >= 3 ? bits.data[bits.length - 2] : 0;
    return true;
}

// A change asked with UPINC, which the card's owner may not make: traced
// and refused before any command.
bool BpRefusedForUpinc(const CProfileBuypass& profile, const PinRecord* pin)
{
    // A null pin is not refused here. The role is looked up only when the reference does not match
    // and the record names a PIN type.
    const bool upinc =
        pin != nullptr &&
        (pin->reference == kBpUpincReference ||
         (pin->pinType != CARD_PIN_NONE && profile.GetPinRole(pin->pinType) == BUYPASS_ROLE_UPINC));
    if (upinc)
        TraceWrite("ProfileBuypass - Not allowed to change anything with UPINC");
    return upinc;
}

} // namespace

// ---- Enumerators ------------------------------------------------------------------------------

void CProfileBuypass::FillPocketEntry(uint8_t pocket, uint8_t kind, CardPath* path, ProfileBytes* id,
                                      ProfileBytes* label)
{
    *path = BpPocketPath(kind, pocket);
    *id = ProfileBytes{1, &m_ids[pocket]};
    *label = ProfileBytes{};
}

// The counter holds the next pocket to look at, so repeated calls walk through the pockets, and
// CKR_DEVICE_ERROR marks the end of the list. If pockets 0 and 1 are passed over and 2 qualifies,
// a call with counter 0 returns pocket 2 and leaves 3.
CK_RV CProfileBuypass::LoadPrivateKeys(uint64_t* keyType, CardPath* path, ProfileBytes* id,
                                       ProfileBytes* label, uint64_t* flags, uint64_t* counter, PinRecord*)
{
    for (uint64_t i = *counter; i < pocketCount; ++i)
    {
        const BuypassPocket& pocket = pockets[i];
        if (pocket.State() <= BUYPASS_STATE_KEYEMBED)
            continue;
        *counter = i + 1;
        FillPocketEntry(static_cast<uint8_t>(i), kBpKeyFile, path, id, label);
        *keyType = CKK_RSA;
        *flags = kBpPrivateKeyFlags | PinTypeOfRole(pocket.AccessRole());
        // A key usage of 0xC0 adds the flag and 0x80 does not. The test is made per pocket, so
        // keys on one card can differ.
        if ((pocket.KeyUsage() & 0x40) != 0)
            *flags |= kObjectAlwaysAuthenticate;
        return CKR_OK;
    }
    *counter = pocketCount;
    return CKR_DEVICE_ERROR;
}

CK_RV CProfileBuypass::LoadPublicKeys(uint64_t* keyType, CardPath* path, ProfileBytes* id,
                                      ProfileBytes* label, uint64_t* flags, uint64_t* counter)
{
    for (uint64_t i = *counter; i < pocketCount; ++i)
    {
        const BuypassPocket& pocket = pockets[i];
        // A range, not just a minimum: states above BUYPASS_STATE_KEYAVAIL give no entry here
        // although LoadPrivateKeys still lists them. Where both list a pocket, the two entries
        // share the key file and the id.
        if (pocket.State() < BUYPASS_STATE_LOCKED || pocket.State() > BUYPASS_STATE_KEYAVAIL)
            continue;
        *counter = i + 1;
        FillPocketEntry(static_cast<uint8_t>(i), kBpKeyFile, path, id, label);
        *keyType = CKK_RSA;
        *flags = kBpPublicKeyFlags | PinTypeOfRole(pocket.AccessRole());
        return CKR_OK;
    }
    *counter = pocketCount;
    return CKR_DEVICE_ERROR;
}

CK_RV CProfileBuypass::LoadCertificates(uint64_t* certificateType, CardPath* path, ProfileBytes* id,
                                        ProfileBytes* label, uint64_t* flags, uint64_t* counter)
{
    for (uint64_t i = *counter; i < pocketCount; ++i)
    {
        const BuypassPocket& pocket = pockets[i];
        // CheckUpdateCounter finds the certificates through this method too, so a state admitted
        // here also joins its comparison of cached files.
        if (pocket.State() != BUYPASS_STATE_LOCKED && pocket.State() != BUYPASS_STATE_ACTIVE)
            continue;
        *counter = i + 1;
        FillPocketEntry(static_cast<uint8_t>(i), kBpCertificateFile, path, id, label);
        *certificateType = CKC_X_509;
        *flags = PinTypeOfRole(pocket.AccessRole());
        return CKR_OK;
    }
    *counter = pocketCount;
    return CKR_DEVICE_ERROR;
}

CK_RV CProfileBuypass::LoadSecretKeys(uint64_t* keyType, CardPath* path, ProfileBytes* id,
                                      ProfileBytes* label, uint64_t* flags, uint64_t* counter)
{
    // There is at most one entry: the first call moves the counter from 0 to 1 and the next one
    // ends the list. It appears only after ReadStatusInfo has read the card status.
    if (*counter != 0 || !statusRead)
        return CKR_DEVICE_ERROR;
    ++*counter;
    *keyType = CKK_DES3;
    *path = CardPath();
    *id = ProfileBytes{};
    *label = BpText("Cryptographic Token Key");
    *flags = kBpSecretKeyFlags;
    return CKR_OK;
}

CK_RV CProfileBuypass::LoadDataObjects(uint64_t* cardId, CardPath* path, ProfileBytes* label,
                                       ProfileBytes* application, ProfileBytes* objectId, uint64_t* flags,
                                       uint64_t* counter, PinRecord*)
{
    // Points the path at a buffer inside the profile, which must outlive the path. Call it after
    // *path has been assigned, because that assignment would overwrite these fields.
    const auto held = [path](uint8_t* value, uint64_t length)
    {
        path->valueHeld = 1;
        path->value = value;
        path->valueLength = length;
    };
    // Entries 0 and 1 are given for each card, 2 to 5 need the card status, and 6 to 8 also need a
    // PIN expiry. The conditions only get stricter as n grows, so a failed one ends the list
    // instead of skipping an entry.
    for (uint64_t n = *counter; n <= 8; ++n)
    {
        if (n >= 2 && !statusRead)
            break;
        if (n >= 6 && GetPinExpire() == 0)
            break;
        *counter = n + 1;
        *cardId = PROFILE_DATA_OBJECT_ID;
        *objectId = ProfileBytes{};
        *application = BpText(labelText);
        *path = CardPath();
        switch (n)
        {
        case 0:
            MakeTagId(0xFFFF00, path);
            path->size = 16;
            *label = BpText("Card Serial Number");
            *flags = kObjectShownByAll;
            return CKR_OK;
        case 1:
            MakeTagId(0xFFFF01, path);
            path->size = 64;
            *application = BpText("BeID");
            *label = BpText("ATR");
            *flags = kObjectShownByAll;
            return CKR_OK;
        case 2:
            // ReadObjectData answers this tag id with the freshness bytes, and SetValue on it
            // clears the PIN change dates.
            MakeTagId(0xFFFF02, path);
            *application = BpText("BeID");
            *label = BpText("UpdateCount");
            *flags = 0x1200FF;
            return CKR_OK;
        case 3:
            *path = BpFilePath(kBpCardStatusPath);
            held(m_statusValue, sizeof m_statusValue);
            *label = BpText("Card Status File");
            *flags = kBpValueFromCard | CARD_PIN_USER1;
            return CKR_OK;
        case 4:
            MakeTagId(0xFFFF04, path);
            // This is the buffer that SetRequestInfo reloads from the card and then replaces with
            // the new entries.
            held(m_requestValue, sizeof m_requestValue);
            *label = BpText("Request Info");
            *flags = kObjectModifiable | CARD_PIN_USER1;
            return CKR_OK;
        case 5:
            *path = BpFilePath(kBpUserFilePath);
            held(m_userValue, sizeof m_userValue);
            *label = BpText("Card User File");
            *flags = kBpValueFromCard | CARD_PIN_USER1;
            return CKR_OK;
        default:
        {
            const uint8_t types[] = {CARD_PIN_USER1, CARD_PIN_USER2, CARD_PIN_USER3};
            // Entries 6, 7 and 8 share one tag id and differ in the PIN type kept in reference,
            // which ReadObjectData hands to GetLastPinUpdate. Entry 7 gives index 1,
            // CARD_PIN_USER2.
            const uint64_t which = n - 6;
            MakeTagId(0xFFFF05, path);
            path->reference = types[which];
            path->size = BUYPASS_DATE_LENGTH;
            *label = BpText("Last Update PIN");
            *flags = kBpValueFromCard | types[which];
            return CKR_OK;
        }
        }
    }
    return CKR_DEVICE_ERROR;
}

// ---- Pocket files ----------------------------------------------------------------------------------

void CProfileBuypass::Reread()
{
    // Runs after the changing commands even when one of them failed, because a sequence that
    // stopped midway may already have altered the card. States and roles taken from pockets before
    // this call can be out of date afterwards.
    ReadPocketInfo(false);
    ReadStatusInfo();
}

CK_RV CProfileBuypass::WritePocketCommand(uint8_t command, uint8_t pocket, uint8_t role, PinRecord* pin)
{
    // The import command for pocket 2 with role 1 is 00 02 00 01. The third byte is zero for both
    // commands.
    uint8_t bytes[] = {command, pocket, 0x00, role};
    CardPath path = BpFilePath(kBpPocketCommandPath);
    const CardSpan data{sizeof bytes, bytes};
    return WriteObjectData(&path, &data, pin);
}

bool CProfileBuypass::IsKeyOfPocket(uint8_t pocket, const ProfileBytes* certificate)
{
    // False stands for a different key as well as for a certificate or card key that cannot be
    // read, so CreateCertificate simply goes on to the next pocket.
    if (certificate == nullptr || certificate->data == nullptr)
        return false;
    CDerCert decoded;
    CDerKeyPair key;
    if (decoded.Decode(certificate->data, certificate->length) != kDerOk ||
        decoded.GetPublicKey(&key) != kDerOk)
        return false;
    const DerValue& modulus = key.component[CDerKeyPair::kMagnitude];
    CardPath path = BpPocketPath(kBpKeyFile, pocket);
    CardKeyRecord onCard;
    if (modulus.Empty() || m_card->ReadPublicKey(&path, &onCard) != CKR_OK)
        return false;
    // The modulus alone decides the match. Its length is compared first, so memcmp never runs past
    // the end of the certificate's modulus.
    return onCard.modulusLength == modulus.length &&
           std::memcmp(onCard.modulus, modulus.data, modulus.length) == 0;
}

CK_RV CProfileBuypass::WritePocketDirectory(uint8_t pocket, PinRecord* pin)
{
    // The directory file of pocket 3 is 14 13. The OR works as an addition only while pocket
    // numbers stay below 16.
    const uint8_t bytes[] = {0x14, static_cast<uint8_t>(0x10 | pocket)};
    CardPath path;
    path.SetPath(bytes, sizeof bytes);
    const CardSpan record{BUYPASS_RECORD_LENGTH, pockets[pocket].Record()};
    const CK_RV rv = WriteObjectData(&path, &record, pin);
    if (rv != CKR_OK)
    {
        TraceWrite("ProfileBuypass - Failed to write P_Dir file");
        return rv;
    }
    // The default pocket file is written when this pocket is the default or when no default is
    // left; otherwise the other pocket keeps its place. Callers must therefore set defaultPocket
    // before they come here.
    if (pocket != defaultPocket && defaultPocket != BUYPASS_NO_POCKET)
        return CKR_OK;
    CardPath chosen = BpFilePath(kBpDefaultPocketPath);
    const CardSpan value{1, &defaultPocket};
    return WriteObjectData(&chosen, &value, pin);
}

// Rebuilds the pocket's directory record from the certificate, or clears it when the certificate
// is null, and writes it to the card. The record inside pockets is the working buffer itself, so
// it changes before the card does; the callers finish with Reread.
CK_RV CProfileBuypass::UpdatePocketInfo(PinRecord* pin, uint8_t pocket, const ProfileBytes* certificate)
{
    TraceWrite("ProfileBuypass - Update pocket info (%d)", pocket);
    uint8_t* record = pockets[pocket].Record();
    std::memset(record, 0, BUYPASS_RECORD_LENGTH);
    if (certificate == nullptr)
    {
        // With the default given up first, WritePocketDirectory also writes BUYPASS_NO_POCKET to
        // the card, which then no longer points at the cleared pocket.
        if (defaultPocket == pocket)
            defaultPocket = BUYPASS_NO_POCKET;
        return WritePocketDirectory(pocket, pin);
    }
    CDerCert decoded;
    if (decoded.Decode(certificate->data, certificate->length) != kDerOk)
    {
        TraceWrite("ProfileBuypass - Failed to decode certificate");
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    // The name field is the first 16 bytes of the record, and the extra byte here is for the NUL,
    // which is not copied. A shorter or absent common name leaves zeros from the memset above.
    char name[17] = {};
    if (decoded.GetNameAttribute(true, "2.5.4.3", name, sizeof name) == kDerOk)
        std::memcpy(record, name, std::strlen(name));
    uint8_t last = 0;
    uint8_t before = 0;
    // The result can be ignored: without the extension both bytes keep their 0, and byte 21 of the
    // record becomes 1.
    BpKeyUsageBytes(decoded, &last, &before);
    uint16_t purposes = 0;
    for (const BpPurposeRow& row : kBpPurposes)
        if (decoded.HasExtendedKeyUsage(row.oid))
            purposes = static_cast<uint16_t>(purposes | row.bit);
    record[16] = last;
    record[17] = before;
    record[18] = 0x20;
    // The mask is stored low byte first, so 0x0181 becomes 81 01.
    record[19] = static_cast<uint8_t>(purposes);
    record[20] = static_cast<uint8_t>(purposes >> 8);
    // A last usage byte of C0 gives 2 and one of 80 gives 1.
    record[21] = (last & 0x40) != 0 ? 2 : 1;
    // A certificate with this purpose takes the default over from any earlier pocket; one without
    // it leaves the default alone. This has to come before WritePocketDirectory, which compares
    // the pocket with the default.
    if ((purposes & kBpSmartCardLogon) != 0)
        defaultPocket = pocket;
    return WritePocketDirectory(pocket, pin);
}

// Nothing is returned, so a certificate without an address or a failed write does not spoil an
// import that has otherwise succeeded. The certificate must not be null, which CreateCertificate
// has checked.
void CProfileBuypass::WriteUserName(const ProfileBytes* certificate, PinRecord* pin)
{
    CDerCert decoded;
    char email[kBpEmailRoom] = {};
    if (decoded.Decode(certificate->data, certificate->length) != kDerOk ||
        decoded.GetEmail(email, sizeof email, true) != kDerOk)
        return;
    // The address is cut at its first '@', in place, so that strlen below counts just the part in
    // front of it. Without an '@' nothing is written.
    char* at = std::strchr(email, '@');
    if (at == nullptr)
        return;
    *at = '\0';
    CardPath path = BpFilePath(kBpUserFilePath);
    const CardSpan data{std::strlen(email), reinterpret_cast<uint8_t*>(email)};
    if (WriteObjectData(&path, &data, pin) == CKR_OK)
        TraceWrite("CardBuypass - Updated username file '%s'", email);
}

// ---- Certificate import and key generation ------------------------------------------------------------

CK_RV CProfileBuypass::CreateCertificate(uint64_t, const ProfileBytes*, const ProfileBytes*,
                                         const ProfileBytes* value, uint64_t, PinRecord* pin, CardPath* path)
{
    if (value == nullptr || value->data == nullptr || path == nullptr)
        return CKR_ARGUMENTS_BAD;
    // Pocket count and states steer the steps below, so they are read from the card first. The
    // pocket follows from the certificate's key; the id given by the caller is not used.
    ReadPocketInfo(false);
    if (BpRefusedForUpinc(*this, pin))
        return CKR_FUNCTION_FAILED;
    int chosen = -1;
    // The first pocket whose key has the certificate's modulus is taken, whatever state it is in.
    for (uint8_t i = 0; i < pocketCount && chosen < 0; ++i)
    {
        TraceWrite("ProfileBuypass - Pocket %d state %s", i, GetPocketStateName(pockets[i].State()));
        if (IsKeyOfPocket(i, value))
        {
            TraceWrite("ProfileBuypass - Pocket %d available for certificate", i);
            chosen = i;
        }
        else
            TraceWrite("ProfileBuypass - No key match for pocket %d", i);
    }
    // A certificate whose key is not on the card ends here, before anything is written.
    if (chosen < 0)
    {
        TraceWrite("ProfileBuypass - No available pocket found");
        return CKR_DEVICE_MEMORY;
    }
    const uint8_t pocket = static_cast<uint8_t>(chosen);
    // Both pocket commands must carry the same role, and UpdatePocketInfo rewrites the pocket's
    // record between them, so the role is read once beforehand.
    const uint8_t role = pockets[pocket].AccessRole();
    CK_RV rv = CKR_OK;
    // GenerateKeyPair sends this command after making a key; it is sent again for a pocket still
    // in this state. From here on a step runs only while rv is CKR_OK, so the first failure is
    // what the caller gets.
    if (pockets[pocket].State() == BUYPASS_STATE_KEYEMBED)
    {
        rv = WritePocketCommand(kBpKeyGenerationDone, pocket, role, pin);
        if (rv != CKR_OK)
            TraceWrite("CardBuypass - Failed to finalize key generation");
    }
    if (rv == CKR_OK)
    {
        CardPath target = BpPocketPath(kBpCertificateFile, pocket);
        const CardSpan data{value->length, const_cast<uint8_t*>(value->data)};
        rv = WriteObjectData(&target, &data, pin);
        // The path is handed out once the file is written, so the caller can hold it even if a
        // later step fails.
        if (rv == CKR_OK)
            *path = target;
    }
    if (rv == CKR_OK)
        rv = UpdatePocketInfo(pin, pocket, value);
    if (rv == CKR_OK)
    {
        // Comes after the file and the directory record have both been written, and is the last
        // step that can fail the import.
        rv = WritePocketCommand(kBpCertificateImportDone, pocket, role, pin);
        if (rv != CKR_OK)
            TraceWrite("CardBuypass - Failed to finalize certificate import");
    }
    if (rv == CKR_OK && statusRead && cardType <= 1)
        WriteUserName(value, pin);
    Reread();
    return rv;
}

CK_RV CProfileBuypass::GenerateKeyPair(uint64_t, const ProfileBytes* id, const ProfileBytes*,
                                       const ProfileBytes*, uint64_t, uint64_t privateFlags, PinRecord* pin,
                                       CardKeyRecord* key, CardPath* publicPath, CardPath* privatePath)
{
    if (pin == nullptr || key == nullptr || publicPath == nullptr || privatePath == nullptr)
        return CKR_ARGUMENTS_BAD;
    // Only pockets whose access role equals this one can receive the key.
    const uint8_t role = GetPinRole(pin->pinType);
    ReadPocketInfo(false);
    if (BpRefusedForUpinc(*this, pin))
        return CKR_FUNCTION_FAILED;
    int chosen = -1;
    // Two passes: an empty pocket wins over one in BUYPASS_STATE_KEYEMBED even if its number is
    // higher. With pocket 0 in that state and pocket 3 empty, both of the right role, 3 is chosen.
    for (const uint8_t wanted : {BUYPASS_STATE_EMPTY, BUYPASS_STATE_KEYEMBED})
        for (uint8_t i = 0; i < pocketCount && chosen < 0; ++i)
            if (pockets[i].State() == wanted && pockets[i].AccessRole() == role)
                chosen = i;
    if (chosen < 0)
    {
        TraceWrite("ProfileBuypass - No empty sockets available");
        return CKR_DEVICE_MEMORY;
    }
    const uint8_t pocket = static_cast<uint8_t>(chosen);
    // The pair lives in one key file, so both paths are the same. They are filled in before the
    // remaining steps and mean something only together with CKR_OK.
    CardPath keyPath = BpPocketPath(kBpKeyFile, pocket);
    *publicPath = keyPath;
    *privatePath = keyPath;
    if ((privateFlags & kObjectKeyRead) == 0)
    {
        TraceWrite("ProfileBuypass - Only onboard key pair supported");
        return CKR_FUNCTION_FAILED;
    }
    // Only a pocket from the second pass gets here. Its old key has to go first, and if that fails
    // no new key is made. DestroyPrivateKey rereads the pockets, but the choice stays in the local
    // variable.
    if (pockets[pocket].State() != BUYPASS_STATE_EMPTY)
    {
        const CK_RV rv = DestroyPrivateKey(&keyPath, pin);
        if (rv != CKR_OK)
            return rv;
    }
    key->generateOnCard = 1;
    CardAccessList access;
    // The third byte is the PIN type of the caller's record, so the access list follows the PIN
    // that was passed in.
    const uint8_t list[] = {0x00, 0x00, pin->pinType, 0x00, 0xFF};
    std::memcpy(access.access, list, sizeof list);
    SelectApplication(nullptr);
    CK_RV rv = m_card->CreateKey(key, &access, pin, &keyPath);
    if (rv == CKR_OK)
    {
        // The result depends on this command as well as on the key creation; if it fails, the
        // caller's id is left unchanged.
        rv = WritePocketCommand(kBpKeyGenerationDone, pocket, 0x00, pin);
        if (rv != CKR_OK)
            TraceWrite("CardBuypass - Failed to finalize key generation");
    }
    // The key's id is its pocket: the caller's record of the id (its own,
    // writable) is pointed at it, as the enumerators give it.
    if (rv == CKR_OK && id != nullptr)
        *const_cast<ProfileBytes*>(id) = ProfileBytes{1, &m_ids[pocket]};
    Reread();
    return rv;
}

// ---- Removal ------------------------------------------------------------------------------------------

CK_RV CProfileBuypass::DestroyPrivateKey(CardPath* path, PinRecord* pin)
{
    if (BpRefusedForUpinc(*this, pin))
        return CKR_FUNCTION_FAILED;
    uint8_t pocket = 0;
    // The pocket number serves only as a check that the path names a key file; the write below
    // uses the path itself.
    if (!PocketOfPath(path, kBpKeyFile, &pocket))
    {
        TraceWrite("ProfileBuypass - Pocket not found");
        return CKR_FUNCTION_FAILED;
    }
    // Writing zero bytes to the file is how a key is removed here, and DestroyCertificate does the
    // same.
    const CardSpan empty{};
    const CK_RV rv = WriteObjectData(path, &empty, pin);
    Reread();
    return rv;
}

CK_RV CProfileBuypass::DestroyPublicKey(CardPath* path, PinRecord* pin)
{
    if (BpRefusedForUpinc(*this, pin))
        return CKR_FUNCTION_FAILED;
    // A key without a path has no file of its own on the card, so there is nothing to remove and
    // the call succeeds.
    if (path == nullptr || path->length == 0)
    {
        TraceWrite("ProfileBuypass - Destroy public key loaded from certificate");
        return CKR_OK;
    }
    uint8_t pocket = 0;
    if (!PocketOfPath(path, kBpKeyFile, &pocket))
    {
        TraceWrite("ProfileBuypass - Pocket not found");
        return CKR_FUNCTION_FAILED;
    }
    // Deleting a pair works with the private key first: DestroyPrivateKey rereads the states, and
    // a pocket that has become empty is accepted here. In the other order this call fails. No
    // command is sent either way.
    if (pockets[pocket].State() == BUYPASS_STATE_EMPTY)
        return CKR_OK;
    TraceWrite("ProfileBuypass - Public keys may not be destroyed, destroy private key instead");
    return CKR_FUNCTION_FAILED;
}

CK_RV CProfileBuypass::DestroyCertificate(CardPath* path, PinRecord* pin)
{
    if (BpRefusedForUpinc(*this, pin))
        return CKR_FUNCTION_FAILED;
    uint8_t pocket = 0;
    // Unlike the key removals, a path without a pocket counts as success here.
    if (!PocketOfPath(path, kBpCertificateFile, &pocket))
    {
        TraceWrite("ProfileBuypass - No pocket found");
        return CKR_OK;
    }
    const CardSpan empty{};
    CK_RV rv = WriteObjectData(path, &empty, pin);
    // The directory record is cleared only once the file is gone, so after a failed removal it
    // still describes the certificate.
    if (rv == CKR_OK)
        rv = UpdatePocketInfo(pin, pocket, nullptr);
    Reread();
    return rv;
}

CK_RV CProfileBuypass::ResetToken(PinRecord* pin)
{
    if (pin == nullptr)
        return CKR_ARGUMENTS_BAD;
    const uint8_t role = GetPinRole(pin->pinType);
    // Every pocket is tried; the first failure is the result.
    CK_RV first = CKR_OK;
    // The count is fixed before the loop because the removals inside it reread the pocket
    // information.
    const uint8_t count = pocketCount;
    for (uint8_t i = 0; i < count; ++i)
    {
        // Only pockets with the role of the given PIN are reset; the others keep their contents.
        if (pockets[i].AccessRole() != role)
            continue;
        TraceWrite("ProfileBuypass - Pocket %d have requested reset access", i);
        if (pockets[i].State() == BUYPASS_STATE_EMPTY)
        {
            TraceWrite("ProfileBuypass - Pocket is empty");
            continue;
        }
        // The certificate is removed before its key. If that fails, the error is remembered and
        // the key is still tried.
        if (pockets[i].State() > BUYPASS_STATE_USERQUAL)
        {
            CardPath certificate = BpPocketPath(kBpCertificateFile, i);
            const CK_RV rv = DestroyCertificate(&certificate, pin);
            TraceWrite(rv == CKR_OK ? "ProfileBuypass - Certificate deleted"
                                    : "ProfileBuypass - Failed to delete certificate");
            if (first == CKR_OK)
                first = rv;
        }
        CardPath key = BpPocketPath(kBpKeyFile, i);
        const CK_RV rv = DestroyPrivateKey(&key, pin);
        TraceWrite(rv == CKR_OK ? "ProfileBuypass - Private key deleted"
                                : "ProfileBuypass - Failed to delete private key");
        if (first == CKR_OK)
            first = rv;
    }
    return first;
}
