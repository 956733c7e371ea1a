// Set-up, the directory files, the token information and the enumerators of
// the PKCS#15 profile.
#include "pkcs11/profiles/pkcs15/CProfilePKCS15.h"

#include "pkcs11/profiles/pkcs15/CProfile7816_15.h"
#include "pkcs11/profiles/pkcs15/CProfileGemSafeV2.h"

#include "foundation/helper/NumberParse.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/trace/Trace.h"
#include "pkcs11/profiles/ProfileFactory.h"
#include "pkcs11/profiles/ProfileSettings.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace
{

// Fallback application identifiers for SetDefaultAid. They are used when the EF(DIR) record gave
// none, and profileId decides between them.
const uint8_t kAidPkcs15[] = {0xA0, 0x00, 0x00, 0x00, 0x63, 0x50, 0x4B, 0x43, 0x53, 0x2D, 0x31, 0x35};
const uint8_t kAid7816_15[] = {0xE8, 0x28, 0xBD, 0x08, 0x0F};

// Records whose element decoded but must never be listed.
bool IsUsable(const Pkcs15Record& record)
{
    // A negative entry marks a free slot of the record table, and type 0 marks an element without
    // a known kind. PKCS15_KEY_FAILED is not 0 and passes this test, so the enumerators still
    // compare the type with the ones they can list.
    return record.entry >= 0 && record.type != 0;
}

// Indexed by the PKCS15_KIND_ value, so the order of the texts must follow the order of those
// constants. The last text alone takes a number, and AddRecord passes one just for authentication
// objects.
const char* const kDecodeFailures[PKCS15_KIND_COUNT] = {
    "PKCS15 - Failed to decode private key info",
    "PKCS15 - Failed to decode public key info",
    "PKCS15 - Failed to decode trusted public key info",
    "PKCS15 - Failed to decode secret key info",
    "PKCS15 - Failed to decode certificates info",
    "PKCS15 - Failed to decode trusted certificates info",
    "PKCS15 - Failed to decode useful certificates info",
    "PKCS15 - Failed to decode data info",
    "PKCS15 - Failed to decode authentication object info (%d)"};

// Two empty values count as equal, so a key without an iD matches another object without one.
// Testing the length first also keeps memcmp away from null pointers.
bool SameBytes(const ProfileBytes& a, const DerValue& b)
{
    return a.length == b.length && (a.length == 0 || std::memcmp(a.data, b.data, a.length) == 0);
}

// The product name in UTF-8 (the card update object and the built-in data
// objects carry it).
const ProfileBytes& ProductApplication()
{
    // Built on the first call and kept until the program ends. The bytes below point into this
    // string, so callers may hold on to the returned pointer, and the string has to be initialised
    // before them.
    static const std::string name = []
    {
        char text[256] = {};
        GetProductName(text, sizeof text);
        return std::string(text);
    }();
    static const ProfileBytes bytes{name.size(), reinterpret_cast<const uint8_t*>(name.data())};
    return bytes;
}

} // namespace

// ---- Construction -----------------------------------------------------------------------

CProfilePKCS15::CProfilePKCS15(CCard* cardDriver, CCache* dataCache, const uint8_t* efDir,
                               uint64_t efDirLength)
    : CProfile(cardDriver, dataCache, efDir, efDirLength)
{
    // Derived constructors run after this one and overwrite the id. For that reason the default
    // AID is chosen in CreateProfilePKCS15, once the object is complete, and not here.
    profileId = PROFILE_ID_PKCS15;
    // Until the token information is read the profile counts as version 1, which makes
    // GetEraseByte answer 0x00.
    versionMajor = 1;
    versionMinor = 0;
    manufacturerText = nullptr;
    featureByte = 1;
    pinExpire = 0xFFFFFFFF;
    ClearState();
}

CProfilePKCS15::~CProfilePKCS15()
{
    ClearState();
}

// Takes the profile back to the point before Initialize. The EF(DIR) record, the application path
// and the application id are left alone, and that is what lets Refresh build everything again from
// them.
void CProfilePKCS15::ClearState()
{
    std::free(m_manufacturer);
    m_manufacturer = nullptr;
    // This is a second pointer to the text in m_manufacturer, so it must be cleared together with
    // it or it would point to freed memory.
    manufacturerText = nullptr;
    std::free(tokenLabel);
    tokenLabel = nullptr;
    std::memset(m_serial, 0, sizeof m_serial);
    odfPath.Free();
    tokenInfoPath.Free();
    unusedSpacePath.Free();
    // The records hold offsets into the arena and mean nothing without it. ClearObjects below
    // empties them in the same pass.
    m_arena.Free();
    m_pinChangeTime = -1;
    ClearObjects();
    m_hasLastUpdateFile = false;
    m_lastUpdateFile = CardPath();
    m_lastUpdateTime = 0;
}

// Forgets the ODF entries as well as the records, so LoadDirectoryFiles finds nothing to read
// until DecodeOdf has run again. The arena is not touched here; ClearState frees it.
void CProfilePKCS15::ClearObjects()
{
    m_odfCount = 0;
    for (Pkcs15OdfRecord& entry : m_odf)
        entry = Pkcs15OdfRecord();
    for (auto& table : m_records)
        for (Pkcs15Record& record : table)
            record = Pkcs15Record();
    // With no kind marked as loaded, the next request for a kind goes back to its directory files.
    m_loadedKinds = 0;
}

// Chooses the class and then runs the set-up steps that need no file from the card. The caller
// owns the profile, and gets null when memory is short. The card type matters just for a record
// that is not PKCS#15: CARD_TYPE_GEMXPRESSO leads to the GemSAFE class, another type or no card to
// the plain 7816-15 one.
CProfile* CreateProfilePKCS15(bool pkcs15, CCard* card, CCache* cache, const uint8_t* record,
                              uint64_t recordLength)
{
    CProfilePKCS15* profile = nullptr;
    if (pkcs15)
        profile = new (std::nothrow) CProfilePKCS15(card, cache, record, recordLength);
    else if (card != nullptr && card->typeCode == CARD_TYPE_GEMXPRESSO)
        profile = new (std::nothrow) CProfileGemSafeV2(card, cache, record, recordLength);
    else
        profile = new (std::nothrow) CProfile7816_15(card, cache, record, recordLength);
    if (profile == nullptr)
        return nullptr;
    // The record comes first because SetDefaultAid fills the AID only if it is still empty. The
    // result is not looked at: a record that does not decode leaves the profile with its default
    // AID and, later, the default file ids.
    profile->DecodeEfDirRecord();
    profile->SetDefaultAid();
    return profile;
}

CProfile* MakeProfilePKCS15(CCard* card, CCache* cache, const uint8_t* record, uint64_t recordLength,
                            uint32_t variant)
{
    return CreateProfilePKCS15(variant == PROFILE_VARIANT_PKCS15, card, cache, record, recordLength);
}

// ---- EF(DIR) and the AID ----------------------------------------------------------------

CK_RV CProfilePKCS15::DecodeEfDirRecord()
{
    // No record is a normal case, not an error: FillDefaultPaths and SetDefaultAid supply what it
    // would have given.
    if (efDirRecord.length == 0)
        return CKR_OK;
    TraceWrite("PKCS15 - Decode EF(DIR) ...");
    Pkcs15DirRecord record;
    if (efDirRecord.length < 2)
    {
        TraceWrite("DerPkcs15 - Failed to get DIR top sequence");
        return CKR_DEVICE_ERROR;
    }
    // The decoder patches a DDO object identifier in place: it works on a
    // copy, so the record stays as the card gave it.
    CBuffer work;
    // The decoded fields point into this copy, so what is to be kept has to be put into the
    // members before the function returns.
    if (work.Assign(efDirRecord.data, efDirRecord.length) != CKR_OK)
        return CKR_HOST_MEMORY;
    if (CDerPkcs15::DecodeDirRecord(&record, work.data, work.length) != kDerOk)
        return CKR_DEVICE_ERROR;
    // The application path has to be known before the three file paths are taken, since a short
    // file path is put behind it.
    if (record.path.length != 0)
        applicationPath.Assign(record.path.data, record.path.length);
    if (record.aid.length != 0)
        applicationId.Assign(record.aid.data, record.aid.length);
    // A path of two bytes is a file id inside the application and gets the application path in
    // front. With application path 3F 00 50 15, the id 50 31 becomes 3F 00 50 15 50 31. A longer
    // path is taken as it stands, and so is a two-byte one when no application path is known.
    const auto take = [this](const Pkcs15Path& from, CBuffer* to)
    {
        const DerValue& bytes = from.efidOrPath;
        // An absent path leaves the member as it was, normally empty, and FillDefaultPaths fills
        // it during Initialize.
        if (bytes.length == 0)
            return;
        to->Free();
        if (bytes.length == 2 && applicationPath.length != 0)
            to->Assign(applicationPath.data, applicationPath.length);
        to->Append(bytes.data, bytes.length);
    };
    take(record.ddo.odfPath, &odfPath);
    take(record.ddo.tokenInfoPath, &tokenInfoPath);
    take(record.ddo.unusedSpacePath, &unusedSpacePath);
    if (record.label.length != 0)
        TraceWrite("PKCS15 - Available label: '%.*s'", static_cast<int>(record.label.length),
                   reinterpret_cast<const char*>(record.label.data));
    TraceWrite("PKCS15 - Decode EF(DIR) ... done");
    return CKR_OK;
}

void CProfilePKCS15::SetDefaultAid()
{
    if (applicationId.length == 0)
    {
        if (profileId == PROFILE_ID_PKCS15)
            applicationId.Assign(kAidPkcs15, sizeof kAidPkcs15);
        else if (profileId == PROFILE_ID_7816_15)
            applicationId.Assign(kAid7816_15, sizeof kAid7816_15);
    }
    // The card driver is told the AID whether it came from the record or from the defaults.
    if (applicationId.length != 0)
        card->currentAid.Assign(applicationId.data, applicationId.length);
}

// Gets the record when none was handed to the constructor. It is an optional extra: if the user
// PIN's information is missing or already carries a path, or if the file cannot be read, the
// answer is still CKR_OK. An error can come just from decoding a record that was read.
CK_RV CProfilePKCS15::ReadEfDirRecord()
{
    if (efDirRecord.length != 0)
        return CKR_OK;
    PinInfo info;
    if (GetPinInfo(CARD_PIN_USER1, &info) != CKR_OK || info.path.length != 0)
        return CKR_OK;
    if (!ReadEfDir(card, &efDirRecord))
    {
        // A failed read may have left part of a record behind, and a later call would take a
        // non-empty buffer for a good one.
        efDirRecord.Free();
        return CKR_OK;
    }
    return DecodeEfDirRecord();
}

// Depends on versionMajor, which TakeTokenInfoTexts sets to the version field plus one. Token
// information with version 0 therefore gives 0x00, and version 1 gives 0xFF.
// PrepareDirectoryContent in the 7816-15 profile pads directory files with this byte.
uint8_t CProfilePKCS15::GetEraseByte()
{
    return versionMajor == 1 ? 0x00 : 0xFF;
}

// ---- Set-up -------------------------------------------------------------------------------

CK_RV CProfilePKCS15::Initialize()
{
    // ReadOdf reads into the arena's free capacity and does not enlarge it, so the room has to
    // exist before the first file is read.
    if (m_arena.Reserve(PKCS15_ARENA_INITIAL) != CKR_OK)
        return CKR_HOST_MEMORY;
    m_arena.Resize(0);
    // This must come before the first read, as the ODF and token information are looked for under
    // these paths.
    FillDefaultPaths();
    NameCacheByCardSerial();

    // Called with null pointers for what it does on the way: it reads the token information and
    // sets the version, manufacturer, label, cached serial number and, if enabled, the last-update
    // file.
    CK_RV rv = GetSerialNumber(nullptr, nullptr);
    if (rv != CKR_OK)
        return rv;
    rv = ReadOdf();
    if (rv != CKR_OK)
        return rv;
    rv = DecodeOdf();
    if (rv != CKR_OK)
        return rv;

    CheckUpdateCounterWith(nullptr);

    // Just the PIN objects are loaded at set-up. The other kinds wait until an enumerator asks for
    // them, and each of those needs the PIN objects to find out which PIN guards an object.
    rv = LoadDirectoryFiles(Pkcs15KindBit(PKCS15_KIND_AUTH_OBJECTS), nullptr);
    if (rv != CKR_OK)
    {
        TraceWrite("PKCS15 - Failed to load EF(AODF)");
        return rv;
    }
    // The load above also succeeds for a file that holds no usable element, so an empty result has
    // to be caught separately.
    if (GetPinCount() == 0)
    {
        TraceWrite("PKCS15 - No pin objects defined, EF(AODF) corrupt or missing");
        return CKR_DEVICE_ERROR;
    }
    rv = CProfile::Initialize();
    if (rv != CKR_OK)
    {
        TraceWrite("PKCS15 - Generic initialize failed");
        return rv;
    }
    // The result is ignored because a card without a readable EF(DIR) is still usable with the
    // paths filled in above.
    ReadEfDirRecord();
    // A label from EF(DIR) replaces the one from the token information. The profile takes over the
    // string and later releases it with std::free, so it has to come from malloc.
    if (char* label = GetApplicationLabel())
    {
        std::free(tokenLabel);
        tokenLabel = label;
        TraceWrite("PKCS15 - Loaded label '%s' from EF(DIR)", tokenLabel);
    }
    if (m_hasLastUpdateFile)
        MakeAbsolutePath(&m_lastUpdateFile);
    return CKR_OK;
}

// Gives a path to those of the three files that EF(DIR) did not name. With application path 3F 00
// 50 15 the ODF becomes 3F 00 50 15 50 31, and without an application path just 50 31. A path that
// is already set is kept.
void CProfilePKCS15::FillDefaultPaths()
{
    const auto fill = [this](CBuffer* path, uint8_t low)
    {
        if (path->length != 0)
            return;
        if (applicationPath.length != 0)
            path->Assign(applicationPath.data, applicationPath.length);
        const uint8_t id[2] = {0x50, low};
        path->Append(id, 2);
    };
    fill(&odfPath, 0x31);
    fill(&tokenInfoPath, 0x32);
    fill(&unusedSpacePath, 0x33);
}

void CProfilePKCS15::NameCacheByCardSerial()
{
    // The card's own serial number names it in the card-data cache, so that
    // its files can come from there.
    if (cacheId.length != 0)
        return;
    // Room for 32 characters and a closing zero. The length handed to the driver leaves the zero
    // out.
    char serial[33] = {};
    uint64_t length = sizeof serial - 1;
    if (card->GetSerialNumber(serial, &length) == CKR_OK && length != 0)
    {
        cacheId.Assign(serial, length);
        // The profile index keeps two profiles on one card apart in the cache: serial 1234 with
        // index 1 gives 1234-1.
        char suffix[8];
        const int n = std::snprintf(suffix, sizeof suffix, "-%u", static_cast<unsigned>(profileIndex));
        cacheId.Append(suffix, static_cast<uint64_t>(n));
    }
}

// Reads the ODF to the start of the arena, which Initialize has just emptied. It stays there for
// the life of the arena, because entries with objects of their own refer to it by offset, and
// directory files are added behind it.
CK_RV CProfilePKCS15::ReadOdf()
{
    CardPath odf;
    odf.SetPath(odfPath.data, odfPath.length);
    CardSpan span{m_arena.capacity, m_arena.data};
    PinRecord noPin;
    const CK_RV rv = ReadObjectData(&odf, &span, &noPin, 0);
    if (rv != CKR_OK)
    {
        TraceWrite("PKCS15 - Failed to read EF(ODF)");
        return rv;
    }
    // The reported length is limited to the capacity, so a larger figure in the answer cannot push
    // the arena's length past its memory.
    m_arena.Resize(std::min<uint64_t>(span.length, m_arena.capacity));
    return CKR_OK;
}

CK_RV CProfilePKCS15::DecodeOdf()
{
    std::unique_ptr<Pkcs15Odf> decoded(new (std::nothrow) Pkcs15Odf);
    if (!decoded)
        return CKR_HOST_MEMORY;
    const int32_t coded = CDerPkcs15::DecodeOdfEntry(decoded.get(), m_arena.data, m_arena.length);
    if (coded != kDerOk)
    {
        TraceWrite("PKCS15 - Failed to decode EF(ODF)");
        return static_cast<CK_RV>(static_cast<int64_t>(coded));
    }
    // This counts the entries that were stored, not those that were decoded. A skipped entry gives
    // its slot to the next one: if the second of three is dropped, the third lands in m_odf[1].
    // Record entry numbers refer to these slots.
    m_odfCount = 0;
    for (uint64_t i = 0; i < decoded->count && m_odfCount < PKCS15_MAX_ODF_ENTRIES; ++i)
    {
        const Pkcs15OdfEntry& from = decoded->entries[i];
        Pkcs15OdfRecord& to = m_odf[m_odfCount];
        to = Pkcs15OdfRecord();
        to.kind = static_cast<uint32_t>(from.directoryKind);
        to.choice = static_cast<uint32_t>(from.valueKind);
        // Choice 0 names a directory file by its path. Otherwise the objects lie inside the ODF
        // itself, and their place is kept as an offset because the arena may move when it grows.
        if (to.choice == 0)
        {
            if (!to.path.SetPath(from.path.efidOrPath.data, from.path.efidOrPath.length))
            {
                TraceWrite("PKCS15 - Failed to read xDF");
                continue;
            }
            // Index and length are optional parts of a path. They say where in the file the
            // directory starts and how long it is, and travel as reference and size.
            if (from.path.index.present)
                to.path.reference = from.path.index.value;
            if (from.path.length.present)
                to.path.size = from.path.length.value;
        }
        else if (!ArenaOffsetOf(from.objects, &to.objectsOffset))
            continue;
        to.objectsLength = from.objects.length;
        ++m_odfCount;
    }
    return CKR_OK;
}

// The three steps have a fixed order. ClearState frees the file paths that the EF(DIR) record
// fills, so it goes first, and Initialize puts default ids into paths that are still empty, so it
// goes last.
CK_RV CProfilePKCS15::Refresh()
{
    ClearState();
    // The paths of the application's EF(DIR) record are part of the set-up:
    // without them the files would be looked for at the default ids.
    DecodeEfDirRecord();
    const CK_RV rv = Initialize();
    if (rv != CKR_OK)
        TraceWrite("PKCS15 - Failed to reinitialize");
    return CKR_OK;
}

// ---- The arena ------------------------------------------------------------------------------

CK_RV CProfilePKCS15::ArenaAppend(const uint8_t* bytes, uint64_t length, uint64_t* offset)
{
    // Compares the free room with the length instead of adding the length to the fill level, so a
    // huge length cannot wrap round.
    if (m_arena.capacity - m_arena.length < length)
    {
        // Starts from at least the initial size and goes up in fixed steps until the bytes fit.
        // Grow takes the increase, not the new size, hence the subtraction in its call.
        uint64_t capacity = std::max<uint64_t>(m_arena.capacity, PKCS15_ARENA_INITIAL);
        while (capacity - m_arena.length < length)
            capacity += PKCS15_ARENA_STEP;
        // Grow keeps the content (it may move it: records hold offsets).
        if (m_arena.Grow(capacity - m_arena.capacity) != CKR_OK)
            return CKR_HOST_MEMORY;
    }
    *offset = m_arena.length;
    return m_arena.Append(bytes, length);
}

// Turns a stored offset back into a pointer, or into an empty value when the range is not inside
// the arena. With 100 bytes in the arena, offset 90 and length 20 fail because just 10 bytes
// remain. The pointer holds until the arena next grows, so callers should keep offsets.
DerValue CProfilePKCS15::ArenaBytes(uint64_t offset, uint64_t length) const
{
    if (offset > m_arena.length || length > m_arena.length - offset)
        return DerValue{};
    return DerValue{m_arena.data + offset, length};
}

// The reverse of ArenaBytes: turns a pointer the decoder set into an offset that survives a move
// of the arena. It refuses bytes that do not lie wholly within the filled part.
bool CProfilePKCS15::ArenaOffsetOf(const DerValue& value, uint64_t* offset) const
{
    if (value.data == nullptr || m_arena.data == nullptr || value.data < m_arena.data ||
        value.data + value.length > m_arena.data + m_arena.length)
        return false;
    *offset = static_cast<uint64_t>(value.data - m_arena.data);
    return true;
}

// ---- Directory files ---------------------------------------------------------------------

uint64_t CProfilePKCS15::RecordCount(uint32_t kind) const
{
    // Records are filled from the front without gaps, so the first free slot ends the count.
    // AddRecord uses the result as the index of the next record.
    uint64_t count = 0;
    while (count < PKCS15_MAX_RECORDS && m_records[kind][count].entry >= 0)
        ++count;
    return count;
}

// Decodes the element just to learn its type and whether it parses, and then drops the decoded
// form. The table keeps the place of the element in the arena, and the Decode methods below parse
// it again when an enumerator needs it. counts is the caller's tally per kind for one load.
void CProfilePKCS15::AddRecord(uint32_t kind, int64_t entry, uint64_t offset, uint64_t length,
                               uint64_t* counts)
{
    const DerValue element = ArenaBytes(offset, length);
    uint64_t type = 0;
    int32_t rc = kDerFailed;
    switch (kind)
    {
    case PKCS15_KIND_PRIVATE_KEYS:
    {
        Pkcs15PrivateKeyObject key;
        rc = CDerPkcs15::DecodePrivateKeyObject(&key, element.data, element.length);
        type = key.kind;
        break;
    }
    case PKCS15_KIND_PUBLIC_KEYS:
    case PKCS15_KIND_TRUSTED_PUBLIC_KEYS:
    {
        Pkcs15PublicKeyObject key;
        rc = CDerPkcs15::DecodePublicKeyObject(&key, element.data, element.length);
        type = key.kind;
        break;
    }
    case PKCS15_KIND_SECRET_KEYS:
    {
        Pkcs15SecretKeyObject key;
        rc = CDerPkcs15::DecodeSecretKeyObject(&key, element.data, element.length);
        type = key.kind;
        break;
    }
    case PKCS15_KIND_CERTIFICATES:
    case PKCS15_KIND_TRUSTED_CERTIFICATES:
    case PKCS15_KIND_USEFUL_CERTIFICATES:
    {
        Pkcs15CertificateObject certificate;
        rc = CDerPkcs15::DecodeCertificateObject(&certificate, element.data, element.length);
        // A certificate type the coder does not know is kept, never listed.
        type = certificate.kind != 0 ? certificate.kind : PKCS15_KEY_FAILED;
        break;
    }
    case PKCS15_KIND_DATA_OBJECTS:
    {
        Pkcs15DataObject object;
        rc = CDerPkcs15::DecodeDataObject(&object, element.data, element.length);
        type = object.kind;
        break;
    }
    // Authentication objects are the kind left over, as LoadDirectoryFiles skips values outside
    // the known kinds.
    default:
    {
        Pkcs15AuthObject object;
        rc = CDerPkcs15::DecodeAuthObject(&object, element.data, element.length);
        type = object.kind;
        break;
    }
    }
    // Counted before the check, so the number in the trace is the position of the element among
    // those seen in this load, bad ones included. If the second of three PIN objects fails, the
    // trace says 2.
    ++counts[kind];
    const uint64_t index = RecordCount(kind);
    // A refused element takes no slot and does not stop the load, so the objects behind it are
    // still listed. An element that no longer fits into a full table ends here too, with the same
    // trace line.
    if (rc != kDerOk || type == 0 || index >= PKCS15_MAX_RECORDS)
    {
        if (kind == PKCS15_KIND_AUTH_OBJECTS)
            TraceWrite(kDecodeFailures[kind], static_cast<int>(counts[kind]));
        else
            TraceWrite(kDecodeFailures[kind]);
        return;
    }
    Pkcs15Record& record = m_records[kind][index];
    // Setting the entry is what marks the slot as used, for RecordCount and for the loops that
    // stop at a negative entry.
    record.entry = entry;
    record.type = type;
    record.offset = offset;
    record.length = length;
}

// Brings the records of the wanted kinds into the table, reading just what is not there yet. The
// result is that of the last ODF entry handled, which is why the enumerators do not look at it and
// simply list the records they find.
CK_RV CProfilePKCS15::LoadDirectoryFiles(uint64_t kinds, PinRecord* pin)
{
    CK_RV rv = CKR_OK;
    // The kinds of which a file could not be read stay unloaded and are
    // tried again next time; the others count as loaded, and a file whose
    // objects are in the table already is not read again (its objects
    // would be listed twice).
    uint64_t failedKinds = 0;
    uint64_t counts[PKCS15_KIND_COUNT] = {};
    for (uint64_t e = 0; e < m_odfCount; ++e)
    {
        const Pkcs15OdfRecord& entry = m_odf[e];
        // The kind is used as an index into the record tables and as a bit number, so a value
        // outside the range has to be dropped first.
        if (entry.kind >= PKCS15_KIND_COUNT)
            continue;
        const uint64_t bit = Pkcs15KindBit(entry.kind);
        if ((kinds & bit) == 0 || (m_loadedKinds & bit) != 0)
            continue;
        bool held = false;
        // Looks for a record that came from this ODF entry. Suppose entries 2 and 5 are of one
        // kind and 5 could not be read: the kind stays unloaded, and the next call finds the
        // records of 2 in place and reads 5 alone.
        for (uint64_t i = 0; i < PKCS15_MAX_RECORDS && !held && m_records[entry.kind][i].entry >= 0; ++i)
            held = m_records[entry.kind][i].entry == static_cast<int64_t>(e);
        if (held)
            continue;
        uint64_t offset = 0;
        uint64_t length = 0;
        if (entry.choice == 0)
        {
            // Read straight to the arena's end: room for the largest file.
            uint64_t at = 0;
            rv = ArenaAppend(nullptr, 0, &at);
            // The room is made before the target pointer is formed, as growing may move the arena.
            // Afterwards at least PKCS15_DIRECTORY_MAX bytes are free behind the filled part.
            if (rv == CKR_OK && m_arena.capacity - m_arena.length < PKCS15_DIRECTORY_MAX)
            {
                uint64_t capacity = m_arena.capacity;
                while (capacity - m_arena.length < PKCS15_DIRECTORY_MAX)
                    capacity += PKCS15_ARENA_STEP;
                rv = m_arena.Grow(capacity - m_arena.capacity);
            }
            if (rv != CKR_OK)
                return CKR_HOST_MEMORY;
            // The read works on a copy, so the ODF entry keeps the path it was decoded with for a
            // later attempt.
            CardPath path = entry.path;
            CardSpan span{PKCS15_DIRECTORY_MAX, m_arena.data + m_arena.length};
            PinRecord noPin;
            rv = ReadObjectData(&path, &span, pin != nullptr ? pin : &noPin, 0);
            // The arena's length has not moved yet, so whatever a failed read left behind its end
            // is not part of it and the next read writes over it.
            if (rv != CKR_OK)
            {
                TraceWrite("PKCS15 - Failed to read xDF");
                failedKinds |= bit;
                continue;
            }
            // The offset is the old end of the arena and has to be taken before the length grows
            // by the bytes just read.
            offset = m_arena.length;
            length = std::min<uint64_t>(span.length, PKCS15_DIRECTORY_MAX);
            m_arena.Resize(m_arena.length + length);
        }
        else if (entry.choice == 1)
        {
            // These objects are in the arena already, within the ODF, so nothing is read or added.
            offset = entry.objectsOffset;
            length = std::min<uint64_t>(entry.objectsLength, PKCS15_DIRECTORY_MAX);
        }
        else
        {
            TraceWrite("PKCS15 - Unknown choice tag for object");
            rv = CKR_GENERAL_ERROR;
            continue;
        }
        // The file holds its objects one after another; an empty element
        // (the end mark 00 00) or one that does not parse ends it.
        uint64_t at = 0;
        // An element needs at least a tag and a length byte, so a single byte left over ends the
        // walk.
        while (at + 2 <= length)
        {
            const uint8_t* element = m_arena.data + offset + at;
            uint64_t head = 0;
            // head receives the size of tag and length together, and the result is the size of the
            // contents. For 30 05 and five more bytes that is 2 and 5, so the record is 7 bytes
            // long and the next element starts 7 bytes further on.
            const int32_t contents = DerGetLength(element, length - at, &head);
            if (contents <= 0)
                break;
            const uint64_t size = head + static_cast<uint64_t>(contents);
            AddRecord(entry.kind, static_cast<int64_t>(e), offset + at, size, counts);
            at += size;
        }
        rv = CKR_OK;
    }
    // A kind for which the ODF has no entry is marked as loaded as well, so asking for it again
    // costs nothing.
    m_loadedKinds |= kinds & ~failedKinds;
    return rv;
}

// ---- Decoding records ----------------------------------------------------------------------

bool CProfilePKCS15::DecodePrivateKey(uint64_t index, Pkcs15PrivateKeyObject* key) const
{
    // The index is not checked, so it must be below PKCS15_MAX_RECORDS. The fields of the decoded
    // key point into the arena, and a load that makes the arena grow leaves them invalid.
    const Pkcs15Record& record = m_records[PKCS15_KIND_PRIVATE_KEYS][index];
    if (!IsUsable(record))
        return false;
    const DerValue element = ArenaBytes(record.offset, record.length);
    *key = Pkcs15PrivateKeyObject();
    // ArenaBytes gives a null pointer for a record whose range is no longer inside the arena, and
    // that counts as not decodable.
    return element.data != nullptr &&
           CDerPkcs15::DecodePrivateKeyObject(key, element.data, element.length) == kDerOk;
}

// The kind picks the table, since trusted and ordinary public keys share one encoding. It has to
// be one of those two, or the element would be parsed as the wrong type.
bool CProfilePKCS15::DecodePublicKey(uint32_t kind, uint64_t index, Pkcs15PublicKeyObject* key) const
{
    const Pkcs15Record& record = m_records[kind][index];
    if (!IsUsable(record))
        return false;
    const DerValue element = ArenaBytes(record.offset, record.length);
    *key = Pkcs15PublicKeyObject();
    return element.data != nullptr &&
           CDerPkcs15::DecodePublicKeyObject(key, element.data, element.length) == kDerOk;
}

bool CProfilePKCS15::DecodeSecretKey(uint64_t index, Pkcs15SecretKeyObject* key) const
{
    const Pkcs15Record& record = m_records[PKCS15_KIND_SECRET_KEYS][index];
    if (!IsUsable(record))
        return false;
    const DerValue element = ArenaBytes(record.offset, record.length);
    *key = Pkcs15SecretKeyObject();
    return element.data != nullptr &&
           CDerPkcs15::DecodeSecretKeyObject(key, element.data, element.length) == kDerOk;
}

// Serves the three certificate tables. A certificate of unknown type can still decode here, so a
// caller that needs X.509 has to check the type of the record itself.
bool CProfilePKCS15::DecodeCertificate(uint32_t kind, uint64_t index,
                                       Pkcs15CertificateObject* certificate) const
{
    const Pkcs15Record& record = m_records[kind][index];
    if (!IsUsable(record))
        return false;
    const DerValue element = ArenaBytes(record.offset, record.length);
    *certificate = Pkcs15CertificateObject();
    return element.data != nullptr &&
           CDerPkcs15::DecodeCertificateObject(certificate, element.data, element.length) == kDerOk;
}

bool CProfilePKCS15::DecodeData(uint64_t index, Pkcs15DataObject* object) const
{
    const Pkcs15Record& record = m_records[PKCS15_KIND_DATA_OBJECTS][index];
    if (!IsUsable(record))
        return false;
    const DerValue element = ArenaBytes(record.offset, record.length);
    *object = Pkcs15DataObject();
    return element.data != nullptr &&
           CDerPkcs15::DecodeDataObject(object, element.data, element.length) == kDerOk;
}

// The index is a position in the authentication object table, not a PIN type. GetTokenLabel walks
// it this way to measure the PIN labels.
bool CProfilePKCS15::DecodeAuth(uint64_t index, Pkcs15AuthObject* object) const
{
    const Pkcs15Record& record = m_records[PKCS15_KIND_AUTH_OBJECTS][index];
    if (!IsUsable(record))
        return false;
    const DerValue element = ArenaBytes(record.offset, record.length);
    *object = Pkcs15AuthObject();
    return element.data != nullptr &&
           CDerPkcs15::DecodeAuthObject(object, element.data, element.length) == kDerOk;
}

// ---- Token information -----------------------------------------------------------------------

void CProfilePKCS15::SerialToText(const uint8_t* octets, uint64_t length, char* out, uint64_t size)
{
    if (size == 0)
        return;
    // The text is emptied first, so a caller sees an empty string and not old content if nothing
    // is written.
    out[0] = '\0';
    // The octets are taken as packed decimal digits if the helper accepts them. If it does not,
    // the loop below writes each octet as two hex digits, so 0xAB becomes AB.
    if (BcdToString(octets, length, out, size) >= 0)
        return;
    static const char kHex[] = "0123456789ABCDEF";
    uint64_t at = 0;
    // The test leaves room for two digits and the closing zero. With a size of 33, sixteen octets
    // fill 32 places and a seventeenth is dropped.
    for (uint64_t i = 0; i < length && at + 2 < size; ++i)
    {
        out[at++] = kHex[octets[i] >> 4];
        out[at++] = kHex[octets[i] & 0x0F];
    }
    out[at] = '\0';
}

// On entry length is the room in out, on return the number of characters copied. If the room is
// short, the end of the serial number is kept: 12345678 with room for 4 gives 5678.
void CProfilePKCS15::CopySerial(const char* text, char* out, uint64_t* length) const
{
    // Null pointers are allowed and copy nothing. Initialize calls GetSerialNumber that way.
    if (out == nullptr || length == nullptr)
        return;
    const uint64_t have = std::strlen(text);
    if (have == 0)
    {
        *length = 0;
        return;
    }
    const uint64_t room = *length;
    const uint64_t copied = std::min(have, room);
    std::memcpy(out, text + (have - copied), copied);
    // The closing zero is written just when there is space left, so a result that fills the buffer
    // has none and the caller must go by the length.
    if (copied < room)
        out[copied] = '\0';
    *length = copied;
}

CK_RV CProfilePKCS15::GetSerialNumber(char* text, uint64_t* length)
{
    // The serial number is remembered after the first successful read. If the card gave none,
    // m_serial stays empty and the next call reads the token information again.
    if (m_serial[0] != '\0')
    {
        CopySerial(m_serial, text, length);
        return CKR_OK;
    }
    // The decoded fields point into content.
    CBuffer content;
    Pkcs15TokenInfo info;
    const CK_RV rv = ReadTokenInfo(&content, &info);
    if (rv != CKR_OK)
        return rv;
    TakeTokenInfoTexts(info);
    // Cleared in full, because SerialOfTokenInfo looks at the first character to see whether a
    // serial number was found.
    char serial[sizeof m_serial] = {};
    SerialOfTokenInfo(info, serial, sizeof serial);
    std::memcpy(m_serial, serial, sizeof m_serial);
    if (m_serial[0] != '\0')
        CopySerial(m_serial, text, length);
    else if (length != nullptr)
        *length = 0;
    if (ProfileGlobalSettings().useLastUpdate.load())
        TakeLastUpdate(info);
    return CKR_OK;
}

// The caller supplies content and has to keep it as long as it uses info, whose fields point into
// it.
CK_RV CProfilePKCS15::ReadTokenInfo(CBuffer* content, Pkcs15TokenInfo* info)
{
    if (content->Reserve(PKCS15_DIRECTORY_MAX) != CKR_OK)
        return CKR_HOST_MEMORY;
    CardPath path;
    path.SetPath(tokenInfoPath.data, tokenInfoPath.length);
    CardSpan span{content->capacity, content->data};
    PinRecord noPin;
    const CK_RV rv = ReadObjectData(&path, &span, &noPin, 0);
    if (rv != CKR_OK)
    {
        TraceWrite("PKCS15 - Failed to read EF(TokenInfo)");
        return rv;
    }
    // Cuts the buffer to what was read, but not beyond its capacity whatever length was reported.
    content->Resize(std::min<uint64_t>(span.length, content->capacity));
    if (content->length < 2)
        TraceWrite("DerPkcs15 - Failed to get token info top sequence");
    if (content->length < 2 || CDerPkcs15::DecodeTokenInfo(info, content->data, content->length) != kDerOk)
    {
        TraceWrite("PKCS15 - Failed to decode EF(TokenInfo)");
        return CKR_DEVICE_ERROR;
    }
    return CKR_OK;
}

void CProfilePKCS15::TakeTokenInfoTexts(const Pkcs15TokenInfo& info)
{
    if (info.version.present)
    {
        // The version field counts from 0, so 0 means version 1 and 1 means version 2. The value
        // also decides the erase byte.
        versionMajor = static_cast<uint8_t>(info.version.value + 1);
        versionMinor = 0;
    }
    // Strings in the encoding carry no closing zero, so they are copied with one added. The copy
    // comes from malloc to match the std::free calls in ClearState, and is null when memory is
    // short.
    const auto copyText = [](const DerValue& value) -> char*
    {
        char* copy = static_cast<char*>(std::malloc(value.length + 1));
        if (copy != nullptr)
        {
            std::memcpy(copy, value.data, value.length);
            copy[value.length] = '\0';
        }
        return copy;
    };
    if (info.manufacturerID.length != 0)
    {
        std::free(m_manufacturer);
        m_manufacturer = copyText(info.manufacturerID);
        manufacturerText = m_manufacturer;
    }
    // A token without a label keeps the one it had. If there was none, tokenLabel stays null, and
    // GetTokenLabel reports an error until one is set.
    if (info.label.length != 0)
    {
        std::free(tokenLabel);
        tokenLabel = copyText(info.label);
    }
}

// Prefers the serial number of the token information and asks the card driver when that gives no
// text. The driver's answer is copied without a look at size, so the buffer must hold at least 33
// characters.
void CProfilePKCS15::SerialOfTokenInfo(const Pkcs15TokenInfo& info, char* serial, uint64_t size)
{
    if (info.serialNumber.length != 0)
        SerialToText(info.serialNumber.data, info.serialNumber.length, serial, size);
    if (serial[0] != '\0')
        return;
    uint64_t cardLength = 32;
    char cardSerial[33] = {};
    // The limit of 32 keeps the closing zero within the 33 bytes of the local buffer.
    if (card->GetSerialNumber(cardSerial, &cardLength) == CKR_OK && cardLength <= 32)
    {
        cardSerial[cardLength] = '\0';
        // A serial number of fifteen zeros counts as none, and the result stays empty.
        if (std::strcmp(cardSerial, "000000000000000") != 0)
            std::memcpy(serial, cardSerial, cardLength + 1);
    }
}

void CProfilePKCS15::TakeLastUpdate(const Pkcs15TokenInfo& info)
{
    // The time of the last update comes in two forms. A path to a file is remembered, so that the
    // time can be looked up later. A time written in the token information itself is just traced,
    // after its tag 0x18 and length are checked: 18 0F and fifteen characters make 17 bytes.
    if (info.lastUpdateKind == 1 && info.lastUpdateReference.kind == 0)
    {
        const Pkcs15Path& reference = info.lastUpdateReference.path;
        // A path too long for the inline storage of CardPath is not taken, and the profile then
        // works as if no such file were named.
        if (reference.efidOrPath.length <= CARD_PATH_INLINE)
        {
            m_lastUpdateFile = CardPath();
            m_lastUpdateFile.SetPath(reference.efidOrPath.data, reference.efidOrPath.length);
            if (reference.index.present)
                m_lastUpdateFile.reference = reference.index.value;
            if (reference.length.present)
                m_lastUpdateFile.size = reference.length.value;
            m_hasLastUpdateFile = true;
        }
    }
    else if (info.lastUpdateKind == 0 && info.lastUpdate.length > 16 && info.lastUpdate.data[0] == 0x18 &&
             static_cast<uint64_t>(info.lastUpdate.data[1]) + 2 == info.lastUpdate.length)
        TraceWrite("PKCS15 - Static update time: %.*s", static_cast<int>(info.lastUpdate.data[1]),
                   reinterpret_cast<const char*>(info.lastUpdate.data + 2));
}

// Writes a field of exactly size characters, padded with spaces and without a closing zero. With
// suffix set, the name of the PIN follows the label in brackets, provided that the PIN is known
// and there is room.
CK_RV CProfilePKCS15::GetTokenLabel(uint8_t pinType, char* out, uint64_t size, bool suffix)
{
    if (tokenLabel == nullptr)
    {
        TraceWrite("PKCS15 - Label not read");
        return CKR_GENERAL_ERROR;
    }
    // Trailing spaces are dropped so that the bracket follows the text directly. One character is
    // left even if the label is all spaces.
    uint64_t labelLength = std::strlen(tokenLabel);
    while (labelLength > 1 && tokenLabel[labelLength - 1] == ' ')
        --labelLength;
    // Room for the longest PIN name.
    uint64_t reserve = 0;
    // The room is worked out from the longest PIN label and not from the one asked for, so the
    // token label is cut at the same place for each PIN of the card.
    for (uint64_t i = 0; i < PKCS15_MAX_RECORDS; ++i)
    {
        const Pkcs15Record& record = m_records[PKCS15_KIND_AUTH_OBJECTS][i];
        if (record.entry < 0)
            break;
        Pkcs15AuthObject object;
        if (DecodeAuth(i, &object))
            reserve = std::max<uint64_t>(reserve, object.common.label.length);
    }
    // At least ten characters are kept back from the PIN name. Three of them go to the space and
    // the brackets, so a label that has to be cut keeps seven or more.
    if (size > 10)
        reserve = std::min<uint64_t>(reserve, size - 10);
    else
        reserve = 0;
    // The 3 stands for the space and the two brackets. With size 32, a label of 30 and a longest
    // PIN name of 8, 41 characters are too many, and the label is cut to 32 - 8 - 3 = 21.
    if (labelLength + reserve + 3 > size && size >= reserve + 3)
        labelLength = size - reserve - 3;
    std::memset(out, ' ', size);
    PinInfo info;
    if (suffix && GetPinInfo(pinType, &info) == CKR_OK && labelLength + 3 < size)
    {
        std::memcpy(out, tokenLabel, labelLength);
        uint64_t at = labelLength;
        out[at++] = ' ';
        out[at++] = '(';
        // Limits the name to the space left before the closing bracket. The test above guarantees
        // room for at least one character.
        const uint64_t pinLength = std::min<uint64_t>(std::strlen(info.label), size - at - 1);
        std::memcpy(out + at, info.label, pinLength);
        at += pinLength;
        out[at] = ')';
        return CKR_OK;
    }
    std::memcpy(out, tokenLabel, std::min<uint64_t>(labelLength, size));
    return CKR_OK;
}

// ---- Enumerators ------------------------------------------------------------------------------

void CProfilePKCS15::FillKeyPath(const Pkcs15ObjectValue& value, const DerSmallInteger& keyReference,
                                 CardPath* path, bool* noPath) const
{
    *path = CardPath();
    // Read before the kind is checked, but used just for an indirect value with a path. Any other
    // value ends with an empty path.
    const Pkcs15Path& from = value.reference.path;
    if (value.kind == kPkcs15ValueIndirect && from.efidOrPath.length != 0)
    {
        path->SetPath(from.efidOrPath.data, from.efidOrPath.length);
        if (from.index.present)
            path->reference = from.index.value;
        if (from.length.present)
            path->size = from.length.value;
    }
    else
        path->path = path->inlinePath;
    // A key reference names the key by number and takes the place of the path's index. The size is
    // cleared with it, as it belonged to a section of a file. Index 1 and key reference 5 give
    // reference 5 and size 0.
    if (keyReference.present)
    {
        path->reference = keyReference.value;
        path->size = 0;
    }
    *noPath = path->length == 0;
}

uint8_t CProfilePKCS15::PinTypeOfObject(const Pkcs15CommonObjectAttributes& common)
{
    uint8_t pinType = CARD_PIN_USER1;
    // An object whose PIN cannot be found gives 0.
    if (GetPinTypeForAuthId(common.authId, &pinType, &common.accessControlRules) != CKR_OK)
        return 0;
    return pinType;
}

// Gives one key per call. The caller starts with a counter of 0 and passes it back unchanged. It
// holds the slot to look at next, and at the end it is set to PKCS15_MAX_RECORDS so that further
// calls fail too. The output values count just when the result is CKR_OK.
CK_RV CProfilePKCS15::LoadPrivateKeys(uint64_t* keyType, CardPath* path, ProfileBytes* id,
                                      ProfileBytes* label, uint64_t* flags, uint64_t* counter, PinRecord* pin)
{
    // If the load fails or is refused, as GemSAFE cards do before login, the keys already in the
    // table are still listed.
    LoadDirectoryFiles(Pkcs15KindBit(PKCS15_KIND_PRIVATE_KEYS), pin);
    for (uint64_t i = *counter; i < PKCS15_MAX_RECORDS; ++i)
    {
        const Pkcs15Record& record = m_records[PKCS15_KIND_PRIVATE_KEYS][i];
        if (record.entry < 0)
            break;
        if (record.type != kPkcs15KeyRsa && record.type != kPkcs15KeyEc)
            continue;
        Pkcs15PrivateKeyObject key;
        if (!DecodePrivateKey(i, &key))
            continue;
        const Pkcs15ObjectValue& value = record.type == kPkcs15KeyRsa ? key.rsa.value : key.ec.value;
        // A key is listed just if its value refers to something on the card, not if it is written
        // into the directory itself.
        if (value.kind != kPkcs15ValueIndirect)
            continue;
        uint8_t pinType = 0;
        // A key whose PIN cannot be told is left out, as the flags could not say what guards it.
        if (GetPinTypeForAuthId(key.common.authId, &pinType, &key.common.accessControlRules) != CKR_OK)
            continue;
        bool noPath = false;
        FillKeyPath(value, key.key.keyReference, path, &noPath);
        *keyType = record.type == kPkcs15KeyRsa ? CKK_RSA : CKK_EC;
        *id = BytesOf(key.key.iD);
        *label = BytesOf(key.common.label);
        uint64_t word = 0;
        CDerPkcs15::ObjectFlagsToFlags(key.common.flags, &word);
        CDerPkcs15::KeyAccessToFlags(key.key.accessFlags, &word);
        CDerPkcs15::KeyUsageToFlags(key.key.usage, &word);
        // The lowest byte and the one above it both hold the PIN type for a private key: type 3
        // gives 0x0303. For public keys and certificates the two can differ.
        word |= pinType | static_cast<uint64_t>(pinType) << 8;
        // A non-zero userConsent asks for the PIN again when the key is used. The flag is left out
        // if the settings ignore consent for this PIN type.
        if (key.common.userConsent.present && key.common.userConsent.value != 0 &&
            !IgnoreUserConsent(pinType))
            word |= 0x2000000;
        if (noPath)
            word |= CDerPkcs15::kFlagNotExtractable;
        *flags = word;
        *counter = i + 1;
        return CKR_OK;
    }
    *counter = PKCS15_MAX_RECORDS;
    return CKR_DEVICE_ERROR;
}

// Searches the records in the table and loads nothing, so the private keys must have been asked
// for before. If several keys share the iD, the first is taken.
CK_RV CProfilePKCS15::FindPrivateKeyById(const ProfileBytes& id, uint64_t* index)
{
    for (uint64_t i = 0; i < PKCS15_MAX_RECORDS; ++i)
    {
        const Pkcs15Record& record = m_records[PKCS15_KIND_PRIVATE_KEYS][i];
        if (record.entry < 0)
            break;
        if (record.type == 0 || record.type == PKCS15_KEY_FAILED)
            continue;
        Pkcs15PrivateKeyObject key;
        if (DecodePrivateKey(i, &key) && SameBytes(id, key.key.iD))
        {
            *index = i;
            return CKR_OK;
        }
    }
    TraceWrite("PKCS15 - Failed to locate private key object");
    return CKR_DEVICE_ERROR;
}

// Tells which PIN guards the private key with this iD, so that a public key or certificate can be
// shown with its key. It fails if there is no such key, and the callers then use a value of their
// own.
CK_RV CProfilePKCS15::GetPrivateKeyPinType(const ProfileBytes& id, uint8_t* pinType)
{
    uint64_t index = 0;
    Pkcs15PrivateKeyObject key;
    if (FindPrivateKeyById(id, &index) != CKR_OK || !DecodePrivateKey(index, &key))
        return CKR_FUNCTION_FAILED;
    return GetPinTypeForAuthId(key.common.authId, pinType, &key.common.accessControlRules);
}

CK_RV CProfilePKCS15::LoadPublicKeys(uint64_t* keyType, CardPath* path, ProfileBytes* id, ProfileBytes* label,
                                     uint64_t* flags, uint64_t* counter)
{
    // The private keys are loaded as well because GetPrivateKeyPinType needs them further down.
    LoadDirectoryFiles(Pkcs15KindBit(PKCS15_KIND_PRIVATE_KEYS) | Pkcs15KindBit(PKCS15_KIND_PUBLIC_KEYS),
                       nullptr);
    // A card without usable public key records still gets public keys, made from the private keys
    // and their certificates.
    if (RecordCount(PKCS15_KIND_PUBLIC_KEYS) == 0)
        return LoadPublicKeysFromPrivate(keyType, path, id, label, flags, counter);
    for (uint64_t i = *counter; i < PKCS15_MAX_RECORDS; ++i)
    {
        const Pkcs15Record& record = m_records[PKCS15_KIND_PUBLIC_KEYS][i];
        if (record.entry < 0)
            break;
        if (record.type != kPkcs15KeyRsa && record.type != kPkcs15KeyEc)
            continue;
        Pkcs15PublicKeyObject key;
        if (!DecodePublicKey(PKCS15_KIND_PUBLIC_KEYS, i, &key))
            continue;
        const Pkcs15ObjectValue& value = record.type == kPkcs15KeyRsa ? key.rsa.value : key.ec.value;
        if (value.kind != kPkcs15ValueIndirect)
            continue;
        // This is the PIN of the public key object itself. The one in shown below is the PIN of
        // the private key with the same iD, or 0xFF if there is none.
        uint8_t own = 0;
        if (GetPinTypeForAuthId(key.common.authId, &own, &key.common.accessControlRules) != CKR_OK)
            continue;
        bool noPath = false;
        FillKeyPath(value, key.key.keyReference, path, &noPath);
        *keyType = record.type == kPkcs15KeyRsa ? CKK_RSA : CKK_EC;
        *id = BytesOf(key.key.iD);
        *label = BytesOf(key.common.label);
        uint8_t shown = 0xFF;
        if (GetPrivateKeyPinType(*id, &shown) != CKR_OK)
            shown = 0xFF;
        uint64_t word = 0;
        CDerPkcs15::ObjectFlagsToFlags(key.common.flags, &word);
        // A public key file (SubjectPublicKeyInfo) is read as a file: the
        // mapper's "not extractable" stands for absent access flags, which
        // public keys normally do not carry.
        if (key.key.accessFlags.length != 0)
            CDerPkcs15::KeyAccessToFlags(key.key.accessFlags, &word);
        CDerPkcs15::KeyUsageToFlags(key.key.usage, &word);
        // With a private key under PIN type 3 and a public key whose own type is 0, the word gets
        // 0x0003. Without a private key it gets 0x00FF.
        word |= shown | static_cast<uint64_t>(own) << 8;
        // The public part of a key in the card (a key reference) is read
        // through the card driver, as one without a path.
        if (noPath || key.key.keyReference.present)
            word |= CDerPkcs15::kFlagNotExtractable;
        *flags = word;
        *counter = i + 1;
        return CKR_OK;
    }
    *counter = PKCS15_MAX_RECORDS;
    return CKR_DEVICE_ERROR;
}

// Goes through the private RSA keys and describes the public half of each. The certificate with
// the same iD is preferred, and then path, label and flags are those of the certificate. Otherwise
// they come from the private key. The counter is a slot of the private key table.
CK_RV CProfilePKCS15::LoadPublicKeysFromPrivate(uint64_t* keyType, CardPath* path, ProfileBytes* id,
                                                ProfileBytes* label, uint64_t* flags, uint64_t* counter)
{
    LoadDirectoryFiles(Pkcs15KindBit(PKCS15_KIND_CERTIFICATES) | Pkcs15KindBit(PKCS15_KIND_PRIVATE_KEYS) |
                           Pkcs15KindBit(PKCS15_KIND_PUBLIC_KEYS),
                       nullptr);
    for (uint64_t i = *counter; i < PKCS15_MAX_RECORDS; ++i)
    {
        const Pkcs15Record& record = m_records[PKCS15_KIND_PRIVATE_KEYS][i];
        if (record.entry < 0)
            break;
        if (record.type != kPkcs15KeyRsa)
            continue;
        Pkcs15PrivateKeyObject key;
        if (!DecodePrivateKey(i, &key))
            continue;
        const ProfileBytes keyId = BytesOf(key.key.iD);
        // A public RSA key of that iD is listed by itself.
        bool listed = false;
        // Stops a key from appearing twice if the public key table has an entry for it.
        for (uint64_t p = 0; p < PKCS15_MAX_RECORDS && !listed; ++p)
        {
            const Pkcs15Record& pub = m_records[PKCS15_KIND_PUBLIC_KEYS][p];
            if (pub.entry < 0)
                break;
            Pkcs15PublicKeyObject publicKey;
            listed = pub.type == kPkcs15KeyRsa && DecodePublicKey(PKCS15_KIND_PUBLIC_KEYS, p, &publicKey) &&
                     SameBytes(keyId, publicKey.key.iD);
        }
        if (listed)
            continue;
        // From the certificate of the same iD, else from the key itself.
        for (uint64_t c = 0; c < PKCS15_MAX_RECORDS; ++c)
        {
            const Pkcs15Record& cert = m_records[PKCS15_KIND_CERTIFICATES][c];
            if (cert.entry < 0)
                break;
            Pkcs15CertificateObject certificate;
            if (cert.type != kPkcs15CertificateX509 ||
                !DecodeCertificate(PKCS15_KIND_CERTIFICATES, c, &certificate) ||
                !SameBytes(keyId, certificate.certificate.iD))
                continue;
            // Builds a counter for LoadCertificates: the top bits choose the ordinary
            // certificates, and the rest makes the search start at slot c.
            uint64_t inner = 0x80000000ull + c;
            uint64_t certificateType = 0;
            // A certificate that cannot be listed ends the search through the certificates, and
            // the key itself is tried next.
            if (LoadCertificates(&certificateType, path, id, label, flags, &inner) != CKR_OK)
                break;
            *keyType = CKK_RSA;
            *flags &= ~CDerPkcs15::kFlagModifiable;
            *counter = i + 1;
            return CKR_OK;
        }
        uint64_t inner = i;
        // LoadPrivateKeys moves on if it cannot list slot i and may return a later key. The
        // counter shows this: for i = 2 it must come back as 3, and a 4 means that key 3 was given
        // instead. That result is thrown away.
        if (LoadPrivateKeys(keyType, path, id, label, flags, &inner, nullptr) != CKR_OK || inner != i + 1)
            continue;
        *flags &= ~(CDerPkcs15::kFlagPrivate | CDerPkcs15::kFlagModifiable);
        *counter = i + 1;
        return CKR_OK;
    }
    *counter = PKCS15_MAX_RECORDS;
    return CKR_DEVICE_ERROR;
}

CK_RV CProfilePKCS15::LoadSecretKeys(uint64_t* keyType, CardPath* path, ProfileBytes* id, ProfileBytes* label,
                                     uint64_t* flags, uint64_t* counter)
{
    LoadDirectoryFiles(Pkcs15KindBit(PKCS15_KIND_SECRET_KEYS), nullptr);
    for (uint64_t i = *counter; i < PKCS15_MAX_RECORDS; ++i)
    {
        const Pkcs15Record& record = m_records[PKCS15_KIND_SECRET_KEYS][i];
        if (record.entry < 0)
            break;
        // Types 1 to 6 run in step with the PKCS#11 key types that start at CKK_GENERIC_SECRET
        // (0x10). Type 4 gives 0x13, which is CKK_DES, and type 6 gives 0x15, CKK_DES3. A type
        // outside the range has no such partner.
        if (record.type < 1 || record.type > 6)
            continue;
        Pkcs15SecretKeyObject key;
        if (!DecodeSecretKey(i, &key) || key.value.kind != kPkcs15ValueIndirect)
            continue;
        uint8_t pinType = 0;
        if (GetPinTypeForAuthId(key.common.authId, &pinType, &key.common.accessControlRules) != CKR_OK)
            continue;
        bool noPath = false;
        // No key reference is passed, so the index and length of the path stay in force.
        FillKeyPath(key.value, DerSmallInteger(), path, &noPath);
        *keyType = CKK_GENERIC_SECRET + (record.type - 1);
        *id = BytesOf(key.key.iD);
        *label = BytesOf(key.common.label);
        uint64_t word = 0;
        CDerPkcs15::ObjectFlagsToFlags(key.common.flags, &word);
        CDerPkcs15::KeyAccessToFlags(key.key.accessFlags, &word);
        CDerPkcs15::KeyUsageToFlags(key.key.usage, &word);
        word |= pinType | static_cast<uint64_t>(pinType) << 8;
        *flags = word;
        *counter = i + 1;
        return CKR_OK;
    }
    *counter = PKCS15_MAX_RECORDS;
    return CKR_DEVICE_ERROR;
}

CK_RV CProfilePKCS15::LoadCertificates(uint64_t* certificateType, CardPath* path, ProfileBytes* id,
                                       ProfileBytes* label, uint64_t* flags, uint64_t* counter)
{
    // The top four bits of the counter say which directory is being listed, the other 28 which
    // slot comes next. A counter of 0 starts with the trusted certificates, and 0x40000002 means
    // slot 2 of the useful ones. The ordinary ones come last.
    static const uint64_t kDirectories[3] = {0, 0x40000000, 0x80000000};
    static const uint32_t kKinds[3] = {PKCS15_KIND_TRUSTED_CERTIFICATES, PKCS15_KIND_USEFUL_CERTIFICATES,
                                       PKCS15_KIND_CERTIFICATES};
    uint64_t directory = *counter & 0xF0000000ull;
    uint64_t from = *counter & 0x0FFFFFFFull;
    for (int d = 0; d < 3; ++d)
    {
        // Skips the directories that are already done. When one is exhausted, directory is set to
        // the next value below, so the next round of the loop matches again.
        if (kDirectories[d] != directory)
            continue;
        const uint32_t kind = kKinds[d];
        uint64_t kinds = Pkcs15KindBit(kind);
        // An ordinary certificate is shown under the PIN of its private key, so those records have
        // to be there for the lookup.
        if (kind == PKCS15_KIND_CERTIFICATES)
            kinds |= Pkcs15KindBit(PKCS15_KIND_PRIVATE_KEYS);
        LoadDirectoryFiles(kinds, nullptr);
        for (uint64_t i = from; i < PKCS15_MAX_RECORDS; ++i)
        {
            const Pkcs15Record& record = m_records[kind][i];
            if (record.entry < 0)
                break;
            if (record.type != kPkcs15CertificateX509)
                continue;
            Pkcs15CertificateObject certificate;
            if (!DecodeCertificate(kind, i, &certificate) || certificate.value.kind != kPkcs15ValueIndirect)
                continue;
            uint64_t word = 0;
            CDerPkcs15::ObjectFlagsToFlags(certificate.common.flags, &word);
            *id = BytesOf(certificate.certificate.iD);
            // Trusted certificates get a fixed word with 0xFF in the lowest byte and 0 above it,
            // and no PIN is looked up for them.
            if (kind == PKCS15_KIND_TRUSTED_CERTIFICATES)
                word |= 0x800FF;
            else
            {
                uint8_t own = 0;
                if (GetPinTypeForAuthId(certificate.common.authId, &own,
                                        &certificate.common.accessControlRules) != CKR_OK)
                    continue;
                uint8_t shown = 0;
                // Without a private key of the same iD, a useful certificate is shown with 0xFF
                // and an ordinary one with its own PIN type.
                if (GetPrivateKeyPinType(*id, &shown) != CKR_OK)
                    shown = kind == PKCS15_KIND_USEFUL_CERTIFICATES ? 0xFF : own;
                word |= shown | static_cast<uint64_t>(own) << 8;
            }
            bool noPath = false;
            FillKeyPath(certificate.value, DerSmallInteger(), path, &noPath);
            *certificateType = CKC_X_509;
            *label = BytesOf(certificate.common.label);
            *flags = word;
            *counter = directory + i + 1;
            return CKR_OK;
        }
        // The next directory, from its start.
        if (d < 2)
        {
            // The search goes on in the same call, so the caller does not notice the change of
            // directory except in the top bits of the counter.
            directory = kDirectories[d + 1];
            from = 0;
        }
    }
    *counter = 0x80000000ull + PKCS15_MAX_RECORDS;
    return CKR_DEVICE_ERROR;
}

CK_RV CProfilePKCS15::LoadDataObjects(uint64_t* cardId, CardPath* path, ProfileBytes* label,
                                      ProfileBytes* application, ProfileBytes* objectId, uint64_t* flags,
                                      uint64_t* counter, PinRecord* pin)
{
    static const uint8_t kSerial[] = "Card Serial Number";
    static const uint8_t kAtr[] = "ATR";
    static const uint8_t kTokenLabel[] = "Card Token Label";
    static const uint8_t kUpdateCount[] = "UpdateCount";
    static const uint8_t kPkcs15[] = "PKCS #15";
    static const uint8_t k7816[] = "ISO/IEC 7816-15";
    // The length leaves out the zero that ends the literal, as these names are passed on as
    // counted bytes.
    const ProfileBytes ownApplication = profileId == PROFILE_ID_7816_15
                                            ? ProfileBytes{sizeof k7816 - 1, k7816}
                                            : ProfileBytes{sizeof kPkcs15 - 1, kPkcs15};
    CardPath source;
    // The fourth built-in object exists if there is an update source. The number of built-in
    // objects is also the distance between this counter and the one for the card's own data
    // objects, so it has to stay the same during one listing.
    const bool updateSource = GetUpdateSource(&source);
    const uint64_t builtIn = updateSource ? 4 : 3;
    if (*counter < builtIn)
    {
        *cardId = PROFILE_DATA_OBJECT_ID;
        *objectId = ProfileBytes{};
        *path = CardPath();
        // These paths name no file on the card. The last byte tells the objects apart: 00 for the
        // serial number, 01 for the ATR and 03 for the token label. The size is the most each can
        // take.
        const uint8_t pseudo[3] = {0xFF, 0xFF, 0x00};
        switch (*counter)
        {
        case 0:
            *label = ProfileBytes{sizeof kSerial - 1, kSerial};
            *application = ownApplication;
            path->SetPath(pseudo, 3);
            path->size = 32;
            *flags = 0x200FF;
            break;
        case 1:
            *label = ProfileBytes{sizeof kAtr - 1, kAtr};
            *application = ownApplication;
            path->SetPath(pseudo, 3);
            // Changes the last byte in the path's inline storage, where SetPath has put the three
            // bytes.
            path->inlinePath[2] = 0x01;
            path->size = 64;
            *flags = 0xFF;
            break;
        case 2:
            *label = ProfileBytes{sizeof kTokenLabel - 1, kTokenLabel};
            *application = ProductApplication();
            path->SetPath(pseudo, 3);
            path->inlinePath[2] = 0x03;
            path->size = 256;
            *flags = 0x5200FF;
            break;
        // Counter 3 arrives here just when there is an update source, and the object then carries
        // the path of that source.
        default:
            *label = ProfileBytes{sizeof kUpdateCount - 1, kUpdateCount};
            *application = ProductApplication();
            *path = source;
            *flags = 0x1200FF;
            break;
        }
        ++*counter;
        return CKR_OK;
    }
    // With four built-in objects, counter 6 means slot 2 of the data object table. If that slot is
    // listed, inner comes back as 3 and the caller gets 7.
    uint64_t inner = *counter - builtIn;
    const CK_RV rv = LoadDodfObjects(cardId, path, label, application, objectId, flags, &inner, pin);
    *counter = inner + builtIn;
    return rv;
}

// Lists the data objects described in the card's directory files. Its counter is a slot of the
// table, without the built-in objects that LoadDataObjects puts in front.
CK_RV CProfilePKCS15::LoadDodfObjects(uint64_t* cardId, CardPath* path, ProfileBytes* label,
                                      ProfileBytes* application, ProfileBytes* objectId, uint64_t* flags,
                                      uint64_t* counter, PinRecord* pin)
{
    LoadDirectoryFiles(Pkcs15KindBit(PKCS15_KIND_DATA_OBJECTS), pin);
    for (uint64_t i = *counter; i < PKCS15_MAX_RECORDS; ++i)
    {
        const Pkcs15Record& record = m_records[PKCS15_KIND_DATA_OBJECTS][i];
        if (record.entry < 0)
            break;
        if (record.type != kPkcs15DataOpaque && record.type != kPkcs15DataExternal &&
            record.type != kPkcs15DataOid)
            continue;
        Pkcs15DataObject object;
        if (!DecodeData(i, &object))
            continue;
        // An object of the OID type keeps its value in a structure of its own, while the other two
        // share the common one.
        const Pkcs15ObjectValue& value = record.type == kPkcs15DataOid ? object.oidDo.value : object.value;
        if (value.kind != kPkcs15ValueIndirect)
            continue;
        uint8_t pinType = 0;
        if (GetPinTypeForAuthId(object.common.authId, &pinType, &object.common.accessControlRules) != CKR_OK)
            continue;
        bool noPath = false;
        FillKeyPath(value, DerSmallInteger(), path, &noPath);
        *cardId = 0x80000000ull + record.type;
        *label = BytesOf(object.common.label);
        *application = BytesOf(object.applicationName);
        *objectId = BytesOf(object.applicationOid);
        uint64_t word = 0;
        CDerPkcs15::ObjectFlagsToFlags(object.common.flags, &word);
        // An object under the SO PIN gets 0xFF in the lowest byte, and the byte above still holds
        // the real PIN type. Other objects carry the same type in both.
        word |= (pinType == CARD_PIN_SO ? 0xFF : pinType) | static_cast<uint64_t>(pinType) << 8;
        // The update object gets the same fixed word as the built-in UpdateCount object, in place
        // of the flags and PIN types worked out above.
        if (record.type == kPkcs15DataOpaque && IsUpdateObject(*application, *label))
            word = 0x1200FF;
        *flags = word;
        *counter = i + 1;
        return CKR_OK;
    }
    ++*counter;
    return CKR_DEVICE_ERROR;
}

bool CProfilePKCS15::HasDirectoryFile(uint32_t kind, uint8_t)
{
    // Entries whose objects are written into the ODF do not count, because they have no file of
    // their own. The second argument is not used here.
    for (uint64_t e = 0; e < m_odfCount; ++e)
        if (m_odf[e].kind == kind && m_odf[e].choice == 0)
            return true;
    return false;
}
