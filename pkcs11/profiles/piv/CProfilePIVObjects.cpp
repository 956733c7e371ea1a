// The PIV profile's objects: the enumerations the handler loads (data
// objects, certificates, private keys typed by their certificate), the
// certificate objects with their optional gzip form, new keys in the slot
// that fits them, keys destroyed by regeneration, certificates and data
// objects written by tag.
#include "der/asn1/CDerKeyPair.h"
#include "der/asn1/Der.h"
#include "der/crypto/Random.h"
#include "der/x509/CDerCert.h"
#include "foundation/trace/Trace.h"
#include "pkcs11/cards/CCardTlvReader.h"
#include "pkcs11/profiles/piv/CProfilePIV.h"
#include "pkcs11/profiles/piv/CProfilePIVTlv.h"

#include <algorithm>
#include <cstring>

namespace
{

// The size of the certificate and inflate buffers.
constexpr uint64_t kObjectRoom = 16384;
// Counter values 0 to 2 of LoadDataObjects stand for the serial number, the ATR and the update
// counter, so table row r is reached at counter r + 3.
constexpr uint64_t kFirstDataObject = 3;

constexpr uint64_t kShownByUserAndSo = 0x81;
constexpr uint64_t kShownByAll = 0xFF;
constexpr uint64_t kPrivate = 0x10000;
constexpr uint64_t kModifiable = 0x20000;
constexpr uint64_t kPlaceholder = 0x200000;
// Contains the bits of kShownByUserAndSo (0x81), so LoadPrivateKeys adds no visibility flag of its
// own.
constexpr uint64_t kPrivateKeyFlags = 0x540081;
// Both usage masks below overlap this one: RSA in 0x24000000 and EC in 0x40000000.
// IsKeySlotMatching compares whether a request and a slot have any of these bits, not whether the
// bits are equal.
constexpr uint32_t kDecryptLike = 0x64000000;
constexpr uint32_t kRsaUsage = 0x3C000000;
constexpr uint32_t kEcUsage = 0x48000000;

const uint8_t kSerialLabel[] = "Card Serial Number";
const uint8_t kAtrLabel[] = "ATR";
const uint8_t kCounterLabel[] = "UpdateCount";

// The certificate object of a key reference (SP 800-73 pairs); 0 for none.
uint32_t CertificateTagOfKey(uint8_t reference)
{
    switch (reference)
    {
    case 0x9A:
        return 0x5FC105;
    case 0x9C:
        return 0x5FC10A;
    case 0x9D:
        return 0x5FC10B;
    case 0x9E:
        return 0x5FC101;
    default:
        // The retired keys follow one another: 0x82 gives 0x5FC10D and 0x95 gives 0x5FC120.
        // CreateCertificate relies on the same base when it turns a tag back into a retired key
        // number.
        if (reference >= 0x82 && reference <= 0x95)
            return 0x5FC10Cu + (reference - 0x81u);
        return 0;
    }
}

// Brings a buffer that is kept between calls up to kObjectRoom. A buffer that already has the size
// is left alone, so its old bytes and any pointer into it stay valid until the next read writes
// there.
bool Grow(CBuffer& buffer)
{
    if (buffer.length >= kObjectRoom)
        return true;
    if (buffer.Resize(kObjectRoom) == CKR_OK)
        return true;
    TraceWrite("ProfilePIV - Out of memory");
    return false;
}

// The result points at the text without copying it, and its length leaves out the final zero. The
// text must outlive the ProfileBytes.
ProfileBytes TextBytes(const char* text)
{
    return ProfileBytes{std::strlen(text), reinterpret_cast<const uint8_t*>(text)};
}

} // namespace

// ---- Data objects ----------------------------------------------------------------

CK_RV CProfilePIV::LoadDataObjects(uint64_t* cardId, CardPath* path, ProfileBytes* label,
                                   ProfileBytes* application, ProfileBytes* objectId, uint64_t* flags,
                                   uint64_t* counter, PinRecord*)
{
    *path = CardPath();
    *application = ProfileBytes{m_label.size(), reinterpret_cast<const uint8_t*>(m_label.data())};
    *objectId = ProfileBytes{};
    // The counter is the handler's position and moves on before anything is returned. For the
    // three fixed objects that is all the bookkeeping needed; the table rows set it again below
    // because disabled rows are skipped.
    const uint64_t n = (*counter)++;
    if (n == 0)
    {
        *cardId = PROFILE_DATA_OBJECT_ID;
        // This tag is how SetValue later recognizes the serial number object and sends the write
        // to SetSerialNumber instead of to a data object.
        MakeTagId(0xFFFF00, path);
        path->size = 32;
        *label = ProfileBytes{sizeof kSerialLabel - 1, kSerialLabel};
        *flags = kShownByAll | (m_options.updateByUser ? kModifiable : 0);
        return CKR_OK;
    }
    if (n == 1)
    {
        *cardId = PROFILE_DATA_OBJECT_ID;
        MakeTagId(0xFFFF01, path);
        path->size = 64;
        *label = ProfileBytes{sizeof kAtrLabel - 1, kAtrLabel};
        *flags = kShownByAll;
        return CKR_OK;
    }
    if (n == 2)
    {
        *cardId = PROFILE_DATA_OBJECT_ID;
        // Two zero bytes are followed by the counter, high byte first: 0x01020304 becomes 00 00 01
        // 02 03 04. The value lives in a member because the path keeps a pointer to it after the
        // return.
        m_counterValue[0] = 0;
        m_counterValue[1] = 0;
        for (int i = 0; i < 4; ++i)
            m_counterValue[2 + i] = static_cast<uint8_t>(m_updateCounter >> (24 - 8 * i));
        path->valueHeld = 1;
        path->value = m_counterValue;
        path->valueLength = sizeof m_counterValue;
        *label = ProfileBytes{sizeof kCounterLabel - 1, kCounterLabel};
        *flags = kShownByAll | kModifiable;
        return CKR_OK;
    }
    uint64_t row = n - kFirstDataObject;
    // row goes in as the first candidate and comes back as the enabled row found. If rows 0 and 1
    // are disabled, counter 3 yields row 2 and the counter is set to 6.
    if (!EnumerateDataObjects(&row, path, flags))
    {
        *counter = kFirstDataObject + PIV_DATA_OBJECTS;
        // The end of the list is reported as this error. The counter now stands past the last row,
        // so a further call ends the same way.
        return CKR_FUNCTION_FAILED;
    }
    const PivDataObjectRow& entry = PivDataObjectTable()[row];
    *counter = kFirstDataObject + row + 1;
    *cardId = 0x80000003;
    *label = TextBytes(entry.name);
    *objectId = TextBytes(entry.objectId);
    *flags |= kShownByAll;
    return CKR_OK;
}

// Finds the next enabled row at or after *row and fills path and flags for it. When none is left,
// *row becomes PIV_DATA_OBJECTS and the outputs are not touched.
bool CProfilePIV::EnumerateDataObjects(uint64_t* row, CardPath* path, uint64_t* flags)
{
    for (uint64_t i = *row; i < PIV_DATA_OBJECTS; ++i)
    {
        if (!m_enabled[i])
            continue;
        *row = i;
        *flags = kShownByUserAndSo | (PivDataObjectTable()[i].pin ? kPrivate : 0);
        // The flags must be assigned before this call, because it adds kPlaceholder to them.
        PrepareDataObjectValue(i, path, flags);
        return true;
    }
    *row = PIV_DATA_OBJECTS;
    return false;
}

// Gives the path a value from the cache if there is one, else filler bytes of the table's size.
// The bytes stay in m_objectValue, which the next call frees, so a caller that needs them longer
// has to copy them first.
void CProfilePIV::PrepareDataObjectValue(uint64_t row, CardPath* path, uint64_t* flags)
{
    const PivDataObjectRow& entry = PivDataObjectTable()[row];
    *path = CardPath();
    MakeTagId(entry.tag, path);
    // The tag is kept as the reference, from which SetValue finds the table row again.
    path->reference = entry.tag;
    path->size = entry.size;
    m_objectValue.Free();
    // Without memory the path still carries the tag and size but no held value, and the
    // placeholder flag is not set.
    if (m_objectValue.Resize(entry.size) != CKR_OK)
        return;
    CardSpan span{m_objectValue.length, m_objectValue.data};
    // The cache is asked only when the card has an identifier. A cached value may be shorter than
    // the table's size, so the buffer is cut to the length read before the path takes it over.
    if (cacheId.length != 0 && ReadCachedFile(path, &span, false))
        m_objectValue.Resize(span.length);
    else
    {
        // Not read yet: the handler reads the card's bytes when the value is
        // asked for.
        std::memset(m_objectValue.data, 0xAA, m_objectValue.length);
        *flags |= kPlaceholder;
    }
    path->valueHeld = 1;
    path->value = m_objectValue.data;
    path->valueLength = m_objectValue.length;
}

// ---- Certificates ----------------------------------------------------------------

int64_t CProfilePIV::FindKeyForCertificate(uint32_t tag) const
{
    for (uint64_t i = 0; i < m_keyCount; ++i)
        if (CertificateTagOfKey(m_keys[i].reference) == tag)
            return static_cast<int64_t>(i);
    return -1;
}

int64_t CProfilePIV::FindCertificateForKey(uint8_t reference) const
{
    const uint32_t tag = CertificateTagOfKey(reference);
    // Tag 0 means that the key has no certificate object, so it must not reach the table lookup.
    return tag != 0 ? DataObjectRowOfTag(tag) : -1;
}

// Returns a pointer into m_certificateBuffer, or into m_inflateBuffer after decompression, not a
// copy. The next call reuses both buffers, so the result must be used or copied before another
// certificate is read, which GetKeyTypeAndUsage also does.
bool CProfilePIV::ReadCertificateObject(uint32_t tag, const uint8_t** certificate,
                                        uint64_t* certificateLength)
{
    if (!Grow(m_certificateBuffer))
        return false;
    // The length goes in as the room available and comes back as the size of the object read.
    uint64_t length = m_certificateBuffer.length;
    if (ReadDataObject(tag, m_certificateBuffer.data, &length, true) != CKR_OK)
    {
        TraceWrite("ProfilePIV - Failed to get certificate object value (0x%.6X)", tag);
        return false;
    }
    const uint8_t* content = nullptr;
    uint64_t contentLength = 0;
    if (!piv_tlv::Container(m_certificateBuffer.data, length, &content, &contentLength))
    {
        TraceWrite("ProfilePIV - Bad certificate object value (0x%.6X)", tag);
        return false;
    }
    const uint8_t* found = nullptr;
    uint64_t foundLength = 0;
    bool compressed = false;
    CCardTlvReader reader(content, contentLength);
    CardTlvElement element;
    // The loop runs through the whole container because the compression mark 0x71 normally follows
    // the certificate in 0x70. If 0x70 occurs more than once, the last one counts.
    while (reader.Next(&element))
    {
        if (element.tag == 0x70)
        {
            found = element.value;
            foundLength = element.length;
        }
        else if (element.tag == 0x71 && element.length == 1)
            compressed = element.value[0] == 0x01;
    }
    if (found == nullptr)
        return false;
    *certificate = found;
    *certificateLength = foundLength;
    if (!compressed)
        return true;
    if (!Grow(m_inflateBuffer))
        return true;
    // The data is inflated in place in a second buffer, which leaves the bytes that found points
    // to intact. They remain the result if inflating fails, and the method still returns true.
    std::memcpy(m_inflateBuffer.data, found, foundLength);
    uint64_t inflated = foundLength;
    if (card->UncompressData(m_inflateBuffer.data, &inflated, m_inflateBuffer.length))
    {
        TraceWrite("ProfilePIV - Uncompress certificate 0x%.6X (%u bytes)", tag, inflated);
        *certificate = m_inflateBuffer.data;
        *certificateLength = inflated;
    }
    else
        TraceWrite("ProfilePIV - Failed to uncompress certificate 0x%.6X", tag);
    return true;
}

CK_RV CProfilePIV::LoadCertificates(uint64_t* certificateType, CardPath* path, ProfileBytes* id,
                                    ProfileBytes* label, uint64_t* flags, uint64_t* counter)
{
    const PivDataObjectRow* rows = PivDataObjectTable();
    for (uint64_t row = *counter; row < PIV_DATA_OBJECTS; ++row)
    {
        if (!m_enabled[row])
            continue;
        const int64_t key = FindKeyForCertificate(rows[row].tag);
        const uint8_t* certificate = nullptr;
        uint64_t length = 0;
        // The key test comes first so that data objects without a matching key cost no card read.
        // A certificate that cannot be read is skipped and the search goes on with the next row.
        if (key < 0 || !ReadCertificateObject(rows[row].tag, &certificate, &length))
            continue;
        PivKeyRow& keyRow = m_keys[key];
        // A readable certificate is taken as proof that its key exists. LoadPrivateKeys lists just
        // the rows marked present, so this enumeration has an effect on which private keys appear.
        keyRow.present = true;
        *certificateType = 0;
        *path = CardPath();
        MakeTagId(rows[row].tag, path);
        path->reference = rows[row].tag;
        path->valueHeld = 1;
        // The value points into the shared certificate or inflate buffer and holds until the next
        // certificate is read.
        path->value = const_cast<uint8_t*>(certificate);
        path->valueLength = length;
        *id = ProfileBytes{1, &keyRow.reference};
        *label = TextBytes(rows[row].name);
        *flags = kShownByUserAndSo | (rows[row].pin ? kPrivate : 0) |
                 (m_options.certificateIsPrivate ? kPrivate : 0);
        *counter = row + 1;
        return CKR_OK;
    }
    *counter = PIV_DATA_OBJECTS;
    // As with the data objects, this error marks the end of the enumeration.
    return CKR_FUNCTION_FAILED;
}

// ---- Keys ------------------------------------------------------------------------

void CProfilePIV::GetKeyTypeAndUsage(PivKeyRow& row)
{
    // A nonzero usage means that the row has been typed already, which saves reading the
    // certificate again. DestroyPrivateKey sets usage back to 0 so that a later key in the slot is
    // typed afresh.
    if (row.usage != 0)
        return;
    // RSA is set before the certificate is tried, so each early return below leaves a complete
    // row: no certificate, an unreadable one and an undecodable one all end as RSA.
    row.keyType = CKK_RSA;
    row.usage = row.usageMask & kRsaUsage;
    const int64_t certificateRow = FindCertificateForKey(row.reference);
    const uint8_t* certificate = nullptr;
    uint64_t length = 0;
    if (certificateRow < 0 ||
        !ReadCertificateObject(PivDataObjectTable()[certificateRow].tag, &certificate, &length))
        return;
    CDerCert decoded;
    CDerKeyPair key;
    uint64_t type = 0;
    if (decoded.Decode(certificate, length) != kDerOk || decoded.GetPublicKey(&key) != kDerOk ||
        key.GetKeyType(&type) != kDerOk)
        return;
    row.keyType = type;
    // The slot's mask limits what the type allows. A mask of 0x48000000 gives 0x08000000 for RSA,
    // but the full 0x48000000 for EC. Types other than these two keep the whole mask.
    if (type == CKK_EC)
        row.usage = row.usageMask & kEcUsage;
    else if (type != CKK_RSA)
        row.usage = row.usageMask;
}

CK_RV CProfilePIV::LoadPrivateKeys(uint64_t* keyType, CardPath* path, ProfileBytes* id, ProfileBytes* label,
                                   uint64_t* flags, uint64_t* counter, PinRecord*)
{
    for (uint64_t i = *counter; i < m_keyCount; ++i)
    {
        PivKeyRow& row = m_keys[i];
        if (!row.present)
            continue;
        GetKeyTypeAndUsage(row);
        *keyType = row.keyType;
        *path = CardPath();
        // The path names the key by its one-byte reference, not by a tag as certificates do;
        // DestroyPrivateKey looks the row up by it.
        path->reference = row.reference;
        *id = ProfileBytes{1, &row.reference};
        *label = TextBytes(row.name);
        *flags = kPrivateKeyFlags | (row.pin ? kPrivate : 0) | row.usage;
        *counter = i + 1;
        return CKR_OK;
    }
    *counter = PIV_KEY_ROWS;
    return CKR_FUNCTION_FAILED;
}

CK_RV CProfilePIV::LoadPublicKeys(uint64_t*, CardPath*, ProfileBytes*, ProfileBytes*, uint64_t*, uint64_t*)
{
    // No public key objects are listed; the error is the one that ends the other enumerations at
    // once.
    return CKR_FUNCTION_FAILED;
}

// Decides whether a new key may go into a slot; whether the slot is free is for PlaceKey to check.
// A one-byte id names the slot exactly and the usage is then ignored. A longer id is accepted only
// with allowAnyNewKeyId, and then, as with no id, the usage decides.
bool CProfilePIV::IsKeySlotMatching(const PivKeyRow& row, const ProfileBytes* id, uint64_t usage) const
{
    if (row.reference == 0)
        return false;
    const uint64_t idLength = id != nullptr ? id->length : 0;
    if (idLength == 1)
        return id->data[0] == row.reference;
    if (idLength != 0 && !m_options.allowAnyNewKeyId)
        return false;
    // Both sides are reduced to yes or no, so one shared kind of use is enough: a request with
    // 0x20000000 fits a slot with 0x40000000, while a request with 0x08000000 alone does not.
    return ((usage & kDecryptLike) != 0) == ((row.usageMask & kDecryptLike) != 0);
}

CK_RV CProfilePIV::PlaceKey(const ProfileBytes* id, uint64_t flags, PinRecord* pin, CardKeyRecord* key,
                            bool generate, int64_t* chosen)
{
    *chosen = -1;
    // The first free match in table order wins, so the order of the key rows decides where a key
    // without an exact id is placed. A slot marked present is never overwritten here, even if its
    // id is given.
    for (uint64_t i = 0; i < m_keyCount; ++i)
        if (!m_keys[i].present && IsKeySlotMatching(m_keys[i], id, flags))
        {
            *chosen = static_cast<int64_t>(i);
            break;
        }
    if (*chosen < 0)
    {
        TraceWrite("ProfilePIV - No empty matching key available");
        return CKR_DEVICE_MEMORY;
    }
    if (pin != nullptr && pin->pinType != CARD_PIN_NONE)
    {
        // The PIN is prepared before the application is selected and the key created; if it fails,
        // neither the card's key nor the row has been changed.
        const CK_RV rv = PreparePin(pin);
        if (rv != CKR_OK)
            return rv;
    }
    PivKeyRow& row = m_keys[*chosen];
    CardPath keyPath;
    keyPath.reference = row.reference;
    key->keyReference = row.reference;
    // The same path serves both callers: GenerateKeyPair has the card make the key,
    // CreatePrivateKey hands over key material in the record.
    key->generateOnCard = generate ? 1 : 0;
    SelectApplication(nullptr);
    const CK_RV rv = card->CreateKey(key, nullptr, pin, &keyPath);
    if (rv != CKR_OK)
        return rv;
    // The row is marked only after the card has succeeded, so a failed attempt leaves the slot
    // free for another try.
    row.present = true;
    // The key's type is known from the card's answer; the row keeps it
    // until a certificate tells otherwise.
    row.keyType = key->keyType == CARD_KEY_EC ? CKK_EC : CKK_RSA;
    // Setting the usage here also keeps GetKeyTypeAndUsage from falling back to RSA for a new EC
    // key that has no certificate yet.
    row.usage = row.usageMask & (row.keyType == CKK_EC ? kEcUsage : kRsaUsage);
    return CKR_OK;
}

CK_RV CProfilePIV::GenerateKeyPair(uint64_t, const ProfileBytes* id, const ProfileBytes*, const ProfileBytes*,
                                   uint64_t, uint64_t privateFlags, PinRecord* pin, CardKeyRecord* key,
                                   CardPath* publicPath, CardPath* privatePath)
{
    int64_t chosen = -1;
    const CK_RV rv = PlaceKey(id, privateFlags, pin, key, true, &chosen);
    if (rv != CKR_OK)
    {
        TraceWrite("ProfilePIV - Failed to generate key");
        return rv;
    }
    const PivKeyRow& row = m_keys[chosen];
    *publicPath = CardPath();
    // Both halves of the pair share one key reference, since the slot is the single place the card
    // knows them by.
    publicPath->reference = row.reference;
    *privatePath = CardPath();
    privatePath->reference = row.reference;
    TraceWrite("ProfilePIV - Generated '%s'", row.name);
    return CKR_OK;
}

CK_RV CProfilePIV::CreatePrivateKey(uint64_t, const ProfileBytes*, const ProfileBytes* id, CardKeyRecord* key,
                                    uint64_t* flags, PinRecord* pin, CardPath* path)
{
    int64_t chosen = -1;
    // Without flags the usage counts as 0, which matches a slot that has none of the kDecryptLike
    // bits unless a one-byte id picks the slot.
    const CK_RV rv = PlaceKey(id, flags != nullptr ? *flags : 0, pin, key, false, &chosen);
    if (rv != CKR_OK)
    {
        TraceWrite("ProfilePIV - Failed to create key");
        return rv;
    }
    const PivKeyRow& row = m_keys[chosen];
    *path = CardPath();
    path->reference = row.reference;
    TraceWrite("ProfilePIV - Created '%s'", row.name);
    return CKR_OK;
}

CK_RV CProfilePIV::DestroyPrivateKey(CardPath* path, PinRecord* pin)
{
    // This result stands if no present row has the reference, so destroying an unknown key is
    // reported as an error.
    CK_RV rv = CKR_FUNCTION_FAILED;
    const uint8_t reference = static_cast<uint8_t>(path->reference);
    for (uint64_t i = 0; i < m_keyCount; ++i)
    {
        PivKeyRow& row = m_keys[i];
        if (!row.present || row.reference != reference)
            continue;
        if (pin != nullptr && pin->pinType != CARD_PIN_NONE)
        {
            rv = PreparePin(pin);
            if (rv != CKR_OK)
                return rv;
        }
        CardPath keyPath;
        keyPath.reference = reference;
        SelectApplication(nullptr);
        // The old key is lost because a new one takes its place on the card. The row is then
        // marked empty, so the slot counts as free for PlaceKey although the card holds a key
        // there.
        rv = m_piv->RegenerateKey(&keyPath, pin);
        if (rv == CKR_OK)
        {
            row.present = false;
            row.usage = 0;
            TraceWrite("ProfilePIV - Deleted '%s'", row.name);
        }
        else
            TraceWrite("ProfilePIV - Failed to delete key");
    }
    return rv;
}

CK_RV CProfilePIV::DestroyPublicKey(CardPath*, PinRecord*)
{
    // Succeeds without touching the card: a public key has no object of its own here, and the pair
    // goes away with the private key.
    return CKR_OK;
}

// ---- Writing certificates and data objects -------------------------------------------

bool CProfilePIV::EncodeCertificateObject(const uint8_t* certificate, uint64_t length, const uint8_t* mscuid,
                                          uint64_t mscuidLength, CBuffer* output)
{
    // The certificate is copied in before it is compressed, so it has to fit uncompressed even if
    // the compressed form would be much smaller.
    if (output->length < length)
    {
        TraceWrite("ProfilePIV - Certificate data buffer too small (%u needed)", length + mscuidLength + 13);
        return false;
    }
    std::memcpy(output->data, certificate, length);
    uint64_t n = length;
    bool compressed = false;
    if (m_options.compressCertificate)
        compressed = card->CompressData(output->data, &n, CARD_COMPRESS_GZIP);
    if (compressed)
        TraceWrite("ProfilePIV - Certificate data compressed (%u bytes)", n);
    else
        TraceWrite("ProfilePIV - Certificate data NOT compressed (%u bytes)", n);
    // An MSCUID outside 1 to 38 bytes is left out rather than refused. Its length is then set to 0
    // so that the size check below does not count it.
    const bool withMscuid = mscuid != nullptr && mscuidLength >= 1 && mscuidLength <= 38;
    if (!withMscuid)
        mscuidLength = 0;
    // The fixed parts take at most 11 bytes: 4 for the 0x70 header, 3 for 0x71, 2 before the
    // MSCUID and 2 for 0xFE. The 13 covers them with two to spare.
    const uint64_t needed = n + mscuidLength + 13;
    if (needed > output->length)
    {
        TraceWrite("ProfilePIV - Certificate data buffer too small (%u needed)", needed);
        return false;
    }
    uint8_t header[4];
    const uint64_t headerLength = piv_tlv::Header(0x70, n, header);
    // The data moves up before the header is written, or the header would overwrite its first
    // bytes. The two ranges overlap, hence memmove. An uncompressed certificate of 1000 bytes gets
    // the header 70 82 03 E8 and ends as 4 + 1000 + 3 + 2 = 1009 bytes without an MSCUID.
    std::memmove(output->data + headerLength, output->data, n);
    std::memcpy(output->data, header, headerLength);
    uint64_t at = headerLength + n;
    uint8_t* out = output->data;
    out[at++] = 0x71;
    out[at++] = 0x01;
    // The mark follows what CompressData reported, not the option, because ReadCertificateObject
    // decides by this byte whether to inflate.
    out[at++] = compressed ? 0x01 : 0x00;
    if (withMscuid)
    {
        out[at++] = 0x72;
        out[at++] = static_cast<uint8_t>(mscuidLength);
        std::memcpy(out + at, mscuid, mscuidLength);
        at += mscuidLength;
    }
    out[at++] = 0xFE;
    out[at++] = 0x00;
    output->Resize(at);
    TraceWrite("ProfilePIV - Certificate data encoded (%u bytes)", at);
    return true;
}

// Reads the card holder object, replaces its GUID with random bytes in the buffer and writes the
// content back, so the other elements stay as they were. With the option off it does nothing and
// reports success.
bool CProfilePIV::UpdateCardHolderGuid(PinRecord* pin)
{
    if (!m_options.updateCardHolderGuid)
        return true;
    CBuffer buffer;
    if (buffer.Resize(kObjectRoom) != CKR_OK)
    {
        TraceWrite("ProfilePIV - Out of memory");
        return false;
    }
    uint64_t length = buffer.length;
    const uint8_t* content = nullptr;
    uint64_t contentLength = 0;
    if (ReadDataObject(PIV_TAG_CHUID, buffer.data, &length, true) != CKR_OK ||
        !piv_tlv::Container(buffer.data, length, &content, &contentLength))
    {
        TraceWrite("ProfilePIV - Failed to update card holder unique id");
        return false;
    }
    // The same address as content, but writable. The offset of an element within content then
    // gives the place to overwrite in the buffer.
    uint8_t* writable = buffer.data + (content - buffer.data);
    CCardTlvReader reader(content, contentLength);
    CardTlvElement element;
    bool renewed = false;
    while (reader.Next(&element))
        if (element.tag == 0x34)
        {
            // A GUID of another length is left alone. The first 0x34 element ends the search
            // either way.
            if (element.length == PIV_CARD_NUMBER)
            {
                uint8_t* guid = writable + (element.value - content);
                renewed = RandomGenerate(guid, PIV_CARD_NUMBER) == CKR_OK;
                if (renewed)
                    TraceData("ProfilePIV - New GUID", guid, PIV_CARD_NUMBER);
            }
            break;
        }
    // Nothing was changed in the buffer that is worth writing, so the card is left as it is and
    // this does not count as a failure.
    if (!renewed)
        return true;
    CK_RV rv = card->VerifyPinWithStatus(pin);
    CardSpan value{contentLength, writable};
    // The write depends on the PIN having been verified; otherwise the PIN's error is carried to
    // the check below.
    if (rv == CKR_OK)
        rv = m_piv->PutData(PIV_TAG_CHUID, &value);
    CardPath path;
    MakeTagId(PIV_TAG_CHUID, &path);
    // The cache entry is handled whether or not the write succeeded, and before the error return,
    // so that the old GUID is not kept in either case.
    WriteCachedFile(&path, nullptr, false);
    if (rv != CKR_OK)
    {
        TraceWrite("ProfilePIV - Failed to update card holder unique id");
        return false;
    }
    return true;
}

CK_RV CProfilePIV::CreateCertificate(uint64_t, const ProfileBytes*, const ProfileBytes* id,
                                     const ProfileBytes* value, uint64_t, PinRecord* pin, CardPath* path)
{
    // The one-byte id is the key reference, and it decides the data object: id 0x9A leads to tag
    // 0x5FC105. Any other id length is refused.
    const int64_t row = id != nullptr && id->length == 1 ? FindCertificateForKey(id->data[0]) : -1;
    if (row < 0 || value == nullptr)
    {
        TraceWrite("ProfilePIV - Only certificates connected to keys are supported");
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    CBuffer encoded;
    if (encoded.Resize(kObjectRoom) != CKR_OK)
    {
        TraceWrite("ProfilePIV - Out of memory");
        return CKR_HOST_MEMORY;
    }
    if (!EncodeCertificateObject(value->data, value->length, nullptr, 0, &encoded))
    {
        TraceWrite("ProfilePIV - Failed to get data object value from certificate");
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    const uint32_t tag = PivDataObjectTable()[row].tag;
    CardPath target;
    MakeTagId(tag, &target);
    target.reference = tag;
    const CardSpan data{encoded.length, encoded.data};
    const CK_RV rv = WriteObjectData(&target, &data, pin);
    if (rv != CKR_OK)
    {
        TraceWrite("ProfilePIV - Failed to write data object value for certificate");
        return rv;
    }
    // Marked after the write, so that LoadCertificates considers the row from now on.
    m_enabled[row] = true;
    // A retired certificate needs its key row, as loading gives it, or the
    // certificate would not be listed.
    if (FindKeyForCertificate(tag) < 0 && tag >= PIV_TAG_FIRST_RETIRED && tag <= PIV_TAG_LAST_RETIRED &&
        m_keyCount < PIV_KEY_ROWS)
    {
        // Turns the tag into the retired key number, counted from 1: 0x5FC10D gives 1. The bound
        // tested above keeps m_keyCount within the array.
        m_keys[m_keyCount++] = PivRetiredKeyRow(tag - 0x5FC10C);
    }
    *path = target;
    // The path refers to the caller's certificate, not to the encoded object, which is freed when
    // this method returns.
    path->valueHeld = 1;
    path->value = const_cast<uint8_t*>(value->data);
    path->valueLength = value->length;
    // The result is not checked: the certificate is already on the card, so a GUID that could not
    // be renewed does not turn the call into a failure.
    UpdateCardHolderGuid(pin);
    if (cache != nullptr)
        cache->Reset();
    return CKR_OK;
}

CK_RV CProfilePIV::CreateDataObject(uint64_t, const ProfileBytes*, const ProfileBytes*,
                                    const ProfileBytes* objectId, const ProfileBytes* value, uint64_t,
                                    PinRecord* pin, CardPath* path)
{
    // The identifier as dotted text, or as the DER element applications
    // usually give for CKA_OBJECT_ID.
    char text[96] = {};
    // The strict comparison leaves room for the final zero. An identifier that is empty or has 96
    // bytes or more leaves text empty, and the call ends as an unsupported object.
    if (objectId != nullptr && objectId->length != 0 && objectId->length < sizeof text)
    {
        // 0x06 is the DER tag of an object identifier, and dotted text starts with a digit, so the
        // first byte tells the two forms apart.
        const bool der = objectId->data[0] == 0x06 &&
                         DerOidToText(objectId->data, objectId->length, text, sizeof text) == 0;
        if (!der)
        {
            // A conversion that failed may have left part of its output, so the buffer is cleared
            // before the bytes are taken as text.
            std::memset(text, 0, sizeof text);
            std::memcpy(text, objectId->data, objectId->length);
        }
    }
    int64_t row = -1;
    for (uint64_t i = 0; i < PIV_DATA_OBJECTS && text[0] != 0; ++i)
        if (std::strcmp(PivDataObjectTable()[i].objectId, text) == 0)
            row = static_cast<int64_t>(i);
    if (row < 0)
    {
        TraceWrite("ProfilePIV - Only PIV data objects are supported");
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    // An existing object is not overwritten by creation; changing its value goes through SetValue.
    if (m_enabled[row])
    {
        TraceWrite("ProfilePIV - Data object already present");
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    const uint32_t tag = PivDataObjectTable()[row].tag;
    CardPath target;
    MakeTagId(tag, &target);
    target.reference = tag;
    const CardSpan data{value != nullptr ? value->length : 0,
                        value != nullptr ? const_cast<uint8_t*>(value->data) : nullptr};
    const CK_RV rv = WriteObjectData(&target, &data, pin);
    if (rv != CKR_OK)
    {
        TraceWrite("ProfilePIV - Failed to write data value");
        return rv;
    }
    m_enabled[row] = true;
    *path = target;
    return CKR_OK;
}

CK_RV CProfilePIV::SetValue(CK_OBJECT_CLASS objectClass, CardPath* path, const ProfileBytes* value,
                            PinRecord* pin)
{
    // Tested before the object class and the table, because the serial number's tag belongs to no
    // row.
    if (IsTagId(path, 0xFFFF00))
        return SetSerialNumber(value->data, value->length, pin);
    if (objectClass != CKO_DATA)
        return CKR_FUNCTION_NOT_SUPPORTED;
    // The reference must be the object's tag, as the enumerations and the create methods leave it
    // in the path.
    const uint32_t tag = static_cast<uint32_t>(path->reference);
    const int64_t row = DataObjectRowOfTag(tag);
    if (row < 0 || !m_enabled[row])
        return CKR_FUNCTION_NOT_SUPPORTED;
    CardPath target;
    MakeTagId(tag, &target);
    target.reference = tag;
    const CardSpan data{value->length, const_cast<uint8_t*>(value->data)};
    const CK_RV rv = WriteObjectData(&target, &data, pin);
    if (rv != CKR_OK)
    {
        TraceWrite("ProfilePIV - Failed to update '%s'", PivDataObjectTable()[row].name);
        return rv;
    }
    // Writing an empty value amounts to removal, so the row is no longer listed and
    // CreateDataObject accepts it again.
    if (value->length == 0)
        m_enabled[row] = false;
    return CKR_OK;
}

CK_RV CProfilePIV::DestroyDataObject(CardPath* path, PinRecord* pin)
{
    // An empty 0x53 container: the tag with length 0.
    static const uint8_t kEmpty[] = {0x53, 0x00};
    const ProfileBytes empty{sizeof kEmpty, kEmpty};
    const CK_RV rv = SetValue(CKO_DATA, path, &empty, pin);
    if (rv != CKR_OK)
        TraceWrite("ProfilePIV - Failed to set empty value");
    return rv;
}

CK_RV CProfilePIV::DestroyCertificate(CardPath* path, PinRecord* pin)
{
    // A certificate is stored as a data object and its path carries the same kind of tag
    // reference. Going through DestroyDataObject also passes CKO_DATA to SetValue, which refuses
    // other classes.
    return DestroyDataObject(path, pin);
}

CK_RV CProfilePIV::SetLabel(CK_OBJECT_CLASS, CardPath*, const ProfileBytes*, PinRecord*)
{
    // Labels come from the fixed names of the tables, so there is nothing on the card to change.
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CProfilePIV::SetId(CK_OBJECT_CLASS, CardPath*, const ProfileBytes*, PinRecord*)
{
    // The id is the key reference of the slot and cannot be changed apart from it.
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CProfilePIV::ResetToken(PinRecord*)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}
