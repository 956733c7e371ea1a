// The PIV profile's tables, its options, what it reads when a card comes
// (application information, capability container, card holder unique
// identifier, security object), the serial number, the PIN roles and the
// update counter.
#include "pkcs11/profiles/piv/CProfilePIV.h"

#include "foundation/config/CConfig.h"
#include "foundation/helper/Encoding.h"
#include "foundation/helper/NumberParse.h"
#include "foundation/trace/Trace.h"
#include "pkcs11/cards/CCardTlvReader.h"
#include "pkcs11/cards/CardTypes.h"
#include "pkcs11/profiles/piv/CProfilePIVTlv.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace
{

// Used to select the application at the start, and again after steps that may leave another
// application selected on the card.
const uint8_t kPivAid[] = {0xA0, 0x00, 0x00, 0x03, 0x08, 0x00, 0x00, 0x10, 0x00};
constexpr const char* kSection = "SmartCard PIV";
// Sizes the name arrays and drives the loop that fills rows 12 to 31 of the data object table, so
// it cannot change without that table.
constexpr uint64_t kRetired = 20;
constexpr uint64_t kSerialMax = 32;
// The configuration list of update counters: at most this many cards.
constexpr uint32_t kCountersKept = 10;

// Null makes DateCounter take the system time. It is atomic so that one thread can replace the
// clock while another reads it.
std::atomic<PivClock> g_clock{nullptr};

// Owns the generated texts. The data object and key rows hold bare pointers into these strings, so
// the strings must outlive the rows and must not be changed once built.
struct RetiredNames
{
    std::array<std::string, kRetired> certificates;
    std::array<std::string, kRetired> keys;
    std::array<std::string, kRetired> objectIds;
    RetiredNames()
    {
        for (uint64_t k = 1; k <= kRetired; ++k)
        {
            certificates[k - 1] = "Retired X.509 Certificate for Key Management " + std::to_string(k);
            keys[k - 1] = "Retired Key Management Key " + std::to_string(k);
            objectIds[k - 1] = "2.16.840.1.101.3.7.2.16." + std::to_string(k);
        }
    }
};

const RetiredNames& Retired()
{
    // Built once on first use and kept until the program ends, which keeps the c_str() pointers in
    // the rows valid.
    static const RetiredNames names;
    return names;
}

// The position of a row matters beyond this table: it is the bit number in ShowObjects and the
// index into m_enabled. Moving a row would change what an existing setting shows.
std::array<PivDataObjectRow, PIV_DATA_OBJECTS> MakeDataObjectTable()
{
    std::array<PivDataObjectRow, PIV_DATA_OBJECTS> rows = {{
        {"Card Capability Container", "2.16.840.1.101.3.7.2.219.0", 0x5FC107, false, 297},
        {"Card Holder Unique Identifier", "2.16.840.1.101.3.7.2.48.0", 0x5FC102, false, 2898},
        {"X.509 Certificate for PIV Authentication", "2.16.840.1.101.3.7.2.1.1", 0x5FC105, false, 2005},
        {"Cardholder Fingerprints", "2.16.840.1.101.3.7.2.96.16", 0x5FC103, true, 4006},
        {"Security Object", "2.16.840.1.101.3.7.2.144.0", 0x5FC106, false, 1055},
        {"Cardholder Facial Image", "2.16.840.1.101.3.7.2.96.48", 0x5FC108, true, 12710},
        {"Printed Information", "2.16.840.1.101.3.7.2.48.1", 0x5FC109, true, 142},
        {"X.509 Certificate for Digital Signature", "2.16.840.1.101.3.7.2.1.0", 0x5FC10A, false, 2005},
        {"X.509 Certificate for Key Management", "2.16.840.1.101.3.7.2.1.2", 0x5FC10B, false, 2005},
        {"X.509 Certificate for Card Authentication", "2.16.840.1.101.3.7.2.5.0", 0x5FC101, false, 2005},
        {"Discovery Object", "2.16.840.1.101.3.7.2.96.80", 0x7E, false, 20},
        {"Key History Object", "2.16.840.1.101.3.7.2.96.96", 0x5FC10C, false, 128},
    }};
    const RetiredNames& retired = Retired();
    // Number k goes to row 11 + k with tag 0x5FC10C + k: k = 1 gives row 12 and 0x5FC10D, k = 20
    // gives row 31 and 0x5FC120. The next row, 32, is set by hand below.
    for (uint64_t k = 1; k <= kRetired; ++k)
        rows[11 + k] = {retired.certificates[k - 1].c_str(), retired.objectIds[k - 1].c_str(),
                        static_cast<uint32_t>(0x5FC10C + k), false, 2005};
    rows[32] = {"Cardholder Iris Images", "2.16.840.1.101.3.7.2.16.21", 0x5FC121, false, 7106};
    return rows;
}

// Sets four members and leaves the others of the row at their defaults.
PivKeyRow KeyRowOf(const char* name, uint8_t reference, uint32_t usage, bool pin)
{
    PivKeyRow row;
    row.name = name;
    row.reference = reference;
    row.usageMask = usage;
    row.pin = pin;
    return row;
}

const PivKeyRow kStandardKeys[PIV_STANDARD_KEYS] = {
    KeyRowOf("PIV Authentication Key", 0x9A, 0x7C000000, true),
    KeyRowOf("Digital Signature Key", 0x9C, 0x18000000, true),
    KeyRowOf("Key Management Key", 0x9D, 0x7C000000, true),
    KeyRowOf("Card Authentication Key", 0x9E, 0x7C000000, false),
};

// The rows shown when ShowObjects is 0.
const uint32_t kDefaultTags[] = {0x5FC107, 0x5FC102, 0x5FC105, 0x5FC106, 0x5FC10A, 0x5FC10B, 0x5FC101, 0x7E};

// Drops leading blanks, and trailing blanks and zeros, from a text that need not be
// zero-terminated. A field of nothing but blanks gives an empty string.
std::string Trimmed(const char* text, size_t length)
{
    size_t begin = 0;
    while (begin < length && text[begin] == ' ')
        ++begin;
    size_t end = length;
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\0'))
        --end;
    return std::string(text + begin, end - begin);
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Packs the last two decimal digits into one byte, so 47 becomes 0x47. Higher digits are dropped.
uint8_t Bcd(int value)
{
    return static_cast<uint8_t>((value / 10 % 10) << 4 | (value % 10));
}

// Tells whether the driver of one of the two vendor tokens has read its firmware version. Other
// cards give false, which lets ReadApplicationInfo take the version from the application
// identifier.
bool VendorVersionKnown(CCard* card)
{
    if (const CCardYubiKey* yubiKey = dynamic_cast<const CCardYubiKey*>(card))
        return yubiKey->versionRead;
    if (const CCardFeitian* feitian = dynamic_cast<const CCardFeitian*>(card))
        return feitian->versionRead;
    return false;
}

// The local date as 0xYYMMDD00 in BCD.
uint32_t DateCounter()
{
    const PivClock clock = g_clock.load();
    const time_t now = clock != nullptr ? clock() : std::time(nullptr);
    struct tm local = {};
    localtime_r(&now, &local);
    // tm_year counts from 1900, so 125 becomes 25, and tm_mon counts from 0, hence the added 1.
    // The low byte stays 00 and is the part that WriteUpdateCount increments.
    return static_cast<uint32_t>(Bcd(local.tm_year % 100)) << 24 |
           static_cast<uint32_t>(Bcd(local.tm_mon + 1)) << 16 |
           static_cast<uint32_t>(Bcd(local.tm_mday)) << 8;
}

} // namespace

// Replaces the clock for all profiles of the process; null goes back to the system time.
void ProfilePivSetClock(PivClock clock)
{
    g_clock.store(clock);
}

const PivDataObjectRow* PivDataObjectTable()
{
    // Built on the first call; later calls return the same pointer, so callers may keep pointers
    // to rows.
    static const std::array<PivDataObjectRow, PIV_DATA_OBJECTS> rows = MakeDataObjectTable();
    return rows.data();
}

const PivKeyRow* PivStandardKeys()
{
    return kStandardKeys;
}

// k runs from 1 to 20 and is not checked here; 0 or 21 would index outside the names. The key
// reference is 0x81 + k, so k = 1 gives 0x82 and k = 20 gives 0x95.
PivKeyRow PivRetiredKeyRow(uint64_t k)
{
    return KeyRowOf(Retired().keys[k - 1].c_str(), static_cast<uint8_t>(0x81 + k), 0x7C000000, true);
}

CProfile* MakeProfilePIV(CCard* card, CCache* cache, const uint8_t*, uint64_t, uint32_t)
{
    // The cast gives null for a card that is not driven as PIV, and the maker then returns null.
    // The caller has still to run Initialize on a profile it gets.
    CCardPIV* piv = dynamic_cast<CCardPIV*>(card);
    if (piv == nullptr)
        return nullptr;
    return new (std::nothrow) CProfilePIV(piv, cache);
}

// m_piv and the base's card point to the same driver. m_piv keeps the derived type, which the PIV
// commands such as GetData and PutData are called through.
CProfilePIV::CProfilePIV(CCardPIV* pivCard, CCache* dataCache) : CProfile(pivCard, dataCache), m_piv(pivCard)
{
    profileId = PROFILE_ID_PIV;
    applicationId.Assign(kPivAid, sizeof kPivAid);
}

CProfilePIV::~CProfilePIV() = default;

// ---- Options ----------------------------------------------------------------------

void CProfilePIV::ReadOptions()
{
    // Set before anything can fail, so a missing configuration counts as read and Initialize does
    // not try again.
    m_optionsRead = true;
    m_options = PivOptions();
    // The default depends on the card type and must be set before the settings are read, so that
    // UseCardNumber can override it.
    m_options.useCardNumber = card->typeCode == CARD_TYPE_YUBIKEY || card->typeCode == CARD_TYPE_FEITIAN;
    CConfig global;
    // Opening only tests that there is a global configuration; this handle is not used for the
    // reads below. Without one, the defaults set above stand.
    if (global.OpenGlobal(0) != CKR_OK)
        return;
    global.Close(true);
    const struct
    {
        const char* key;
        bool* flag;
    } booleans[] = {
        {"CompressCertificate", &m_options.compressCertificate},
        {"RequireDigits", &m_options.requireDigits},
        {"KeepCardNumber", &m_options.keepCardNumber},
        {"UseCardNumber", &m_options.useCardNumber},
        {"UpdateByUser", &m_options.updateByUser},
        {"UpdateCardHolderGUID", &m_options.updateCardHolderGuid},
        {"AllowAnyNewKeyId", &m_options.allowAnyNewKeyId},
        {"CertificateIsPrivate", &m_options.certificateIsPrivate},
    };
    // A flag is overwritten only when its setting is found, so an absent key leaves the default as
    // it was.
    for (const auto& option : booleans)
    {
        bool value = false;
        if (GetCardConfigBool(kSection, option.key, 0, &value))
            *option.flag = value;
    }
    // Bit 0 makes LoadInformation run the FIPS check and bit 1 is handed to that check as its
    // argument, so 3 does both and 2 alone does nothing.
    uint32_t fips = 0;
    if (GetCardConfigNumber(kSection, "CheckFIPS", 0, &fips))
        m_options.checkFips = fips;
    char text[72] = {};
    if (GetCardConfigString(kSection, "ShowObjects", 0, text, sizeof text))
    {
        // Bit i shows row i of the data object table, in hexadecimal after "0x" and in decimal
        // otherwise: "0x1001" shows rows 0 and 12. Text that is no decimal number gives 0, which
        // means the default rows.
        const size_t n = std::strlen(text);
        m_options.showObjects = n > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')
                                    ? HexToUint64(text)
                                    : std::strtoull(text, nullptr, 10);
    }
    // The initial PIN of the card holder has no built-in value: without the
    // setting, token initialisation does not log in as the card holder.
    char pin[CARD_PIN_VALUE_MAX + 1] = {};
    if (GetCardConfigString(kSection, "InitialUserPin", 0, pin, sizeof pin))
        m_options.initialUserPin = pin;
    // The local copy is wiped whether or not the setting was found.
    SecureWipe(pin, sizeof pin);
}

// ---- Initialisation and loading -----------------------------------------------------

CK_RV CProfilePIV::Initialize()
{
    const CK_RV rv = CProfile::Initialize();
    if (rv != CKR_OK)
    {
        TraceWrite("ProfilePIV - Generic initialize failed");
        return rv;
    }
    // Options already read are kept, so changes made to them since are not undone.
    if (!m_optionsRead)
        ReadOptions();
    LoadInformation(m_options.checkFips);
    // The update check: the security object was read a moment ago, so its
    // counter is not read again; without one the configuration's counter
    // of the card number now known is taken.
    if (m_updateCounter == 0)
        WriteUpdateCount(false, false);
    // Must come after the card has been read, since it needs both the final cacheId and the final
    // counter.
    if (cache != nullptr && cacheId.length != 0)
        cache->CheckUpdateCounter(cacheId.data, cacheId.length, m_updateCounter);
    return CKR_OK;
}

// Keeps m_serial and cacheId in step, cutting the serial to 32 characters. A new serial must be
// set through here, or the cache would go on filing data under the old one.
void CProfilePIV::SetSerial(const std::string& serial)
{
    m_serial = serial.substr(0, kSerialMax);
    cacheId.Assign(m_serial.data(), m_serial.size());
}

bool CProfilePIV::IsDataObjectEnabled(uint32_t tag) const
{
    const int64_t row = DataObjectRowOfTag(tag);
    // An unknown tag gives row -1, which must be ruled out before m_enabled is indexed.
    return row >= 0 && m_enabled[row];
}

int64_t CProfilePIV::DataObjectRowOfTag(uint32_t tag) const
{
    const PivDataObjectRow* rows = PivDataObjectTable();
    for (uint64_t i = 0; i < PIV_DATA_OBJECTS; ++i)
        if (rows[i].tag == tag)
            return static_cast<int64_t>(i);
    return -1;
}

// Reads everything the profile knows about the card, in an order that matters: first the enabled
// rows, since ReadDataObject refuses a disabled object, then the label and version, then the
// serial from the best source down to "0". A source that fails is only traced, so the profile
// works with a partly filled card.
void CProfilePIV::LoadInformation(uint32_t checkFips)
{
    const PivDataObjectRow* rows = PivDataObjectTable();
    // Everything taken from a card is cleared first, so that a second load keeps nothing of the
    // one before.
    std::fill(std::begin(m_enabled), std::end(m_enabled), false);
    for (PivKeyRow& row : m_keys)
        row = PivKeyRow();
    std::copy(std::begin(kStandardKeys), std::end(kStandardKeys), m_keys);
    m_keyCount = PIV_STANDARD_KEYS;
    m_serial.clear();
    cacheId.Free();
    m_updateCounter = 0;
    m_counterInConfig = false;

    char label[32];
    card->GetLabelText(label);
    m_label = Trimmed(label, sizeof label);

    for (uint64_t i = 0; i < PIV_DATA_OBJECTS; ++i)
    {
        bool enable = false;
        // The default set also asks the card whether each object is writable. A ShowObjects mask
        // is taken as it stands, without that question.
        if (m_options.showObjects == 0)
            enable = std::find(std::begin(kDefaultTags), std::end(kDefaultTags), rows[i].tag) !=
                         std::end(kDefaultTags) &&
                     m_piv->IsObjectWritable(rows[i].tag);
        else
            enable = (m_options.showObjects >> i & 1) != 0;
        if (!enable)
            continue;
        m_enabled[i] = true;
        TraceWrite("ProfilePIV - Enable data object '%s'", rows[i].name);
    }
    // Each enabled retired certificate brings its key row, added after the standard keys. The
    // subtraction undoes the tag numbering: 0x5FC10D gives key 1.
    for (uint64_t i = 0; i < PIV_DATA_OBJECTS && m_keyCount < PIV_KEY_ROWS; ++i)
    {
        if (!m_enabled[i] || rows[i].tag < PIV_TAG_FIRST_RETIRED || rows[i].tag > PIV_TAG_LAST_RETIRED)
            continue;
        m_keys[m_keyCount] = PivRetiredKeyRow(rows[i].tag - 0x5FC10C);
        // The increment inside this call is what advances m_keyCount, so the line does more than
        // trace.
        TraceWrite("ProfilePIV - Enable key object '%s'", m_keys[m_keyCount++].name);
    }

    // Comes before the serial number is asked for, because the version it may set on the driver
    // decides how that command is sent.
    if (ReadApplicationInfo() != CKR_OK)
        TraceWrite("ProfilePIV - Information from AID missing");
    if (ReadCapabilityContainer() != CKR_OK)
        TraceWrite("ProfilePIV - Capability container missing");
    if (ReadUpdateCounter() != CKR_OK)
        TraceWrite("ProfilePIV - Security object missing");
    // With useCardNumber the driver's number replaces the one from the capability container. If
    // the driver gives none, the container's number stays.
    if (m_serial.empty() || m_options.useCardNumber)
    {
        char text[kSerialMax + 1] = {};
        uint64_t length = kSerialMax;
        if (m_piv->GetSerialNumber(text, &length) == CKR_OK && length != 0)
            SetSerial(std::string(text, std::min<uint64_t>(length, kSerialMax)));
        // The serial may come from the card manager, which leaves the PIV
        // application unselected.
        card->SelectAID(kPivAid, sizeof kPivAid, nullptr);
    }
    // The card holder identifier is a fallback, read only when no number was found above.
    if (m_serial.empty() && ReadCardHolderId() != CKR_OK)
        SetSerial("0");
    // Reached with an empty serial when the identifier was read but held no usable GUID.
    if (m_serial.empty())
        SetSerial("0");
    // The application is selected again after the check, so that later commands reach PIV.
    if ((checkFips & 1) != 0)
    {
        m_piv->IsFipsMode((checkFips & 2) != 0);
        card->SelectAID(kPivAid, sizeof kPivAid, nullptr);
    }
}

CK_RV CProfilePIV::ReadDataObject(uint32_t tag, uint8_t* buffer, uint64_t* length, bool throughCache)
{
    // The length is left untouched on this return, unlike a failed read, which sets it to 0.
    if (!IsDataObjectEnabled(tag))
        return CKR_FUNCTION_FAILED;
    CardSpan out{*length, buffer};
    CK_RV rv;
    // Without a card number the card has no name in the cache yet.
    if (throughCache && cacheId.length != 0)
    {
        CardPath path;
        MakeTagId(tag, &path);
        path.reference = tag;
        // An empty PIN record: the read goes out without a PIN.
        PinRecord none;
        rv = ReadObjectData(&path, &out, &none, 0);
    }
    else
        rv = m_piv->GetData(tag, &out);
    *length = rv == CKR_OK ? out.length : 0;
    return rv;
}

CK_RV CProfilePIV::ReadApplicationInfo()
{
    uint8_t response[256];
    uint64_t length = sizeof response;
    const CK_RV rv = m_piv->SelectApplication(kPivAid, sizeof kPivAid, response, &length);
    if (rv != CKR_OK)
        return rv;
    // The second byte must be a one-byte length that covers the whole answer: 0x61 0x3B fits an
    // answer of 61 bytes. Any other form is not an error; the label and version then stay as they
    // were.
    if (length <= 2 || response[0] != 0x61 || static_cast<uint64_t>(response[1]) + 2 != length)
        return CKR_OK;
    CCardTlvReader reader(response + 2, length - 2);
    CardTlvElement element;
    while (reader.Next(&element))
    {
        // The last two bytes of the identifier are taken as major and minor version, so an ending
        // of 01 00 sets 1 and 0. Tag 0x79 is passed over, and an unknown tag ends the walk.
        if (element.tag == 0x4F)
        {
            // A vendor token's firmware version, once read, is what its
            // driver goes by (its serial number command depends on it).
            if (element.length >= 6 && !VendorVersionKnown(card))
                card->SetVersion(element.value[element.length - 2], element.value[element.length - 1]);
        }
        else if (element.tag == 0x79)
            continue;
        else if (element.tag == 0x50)
        {
            if (element.length >= 1 && element.length <= 32)
                m_label.assign(reinterpret_cast<const char*>(element.value), element.length);
        }
        else
            break;
    }
    // A label ending in " d.d.d" carries the application's version.
    const size_t n = m_label.size();
    // The last two digits are joined into one minor number: "Token 5.4.3" sets version 5 and 43
    // and leaves the label "Token". The length test leaves at least two characters of label.
    if (n > 7 && m_label[n - 6] == ' ' && IsDigit(m_label[n - 5]) && m_label[n - 4] == '.' &&
        IsDigit(m_label[n - 3]) && m_label[n - 2] == '.' && IsDigit(m_label[n - 1]))
    {
        card->SetVersion(static_cast<uint8_t>(m_label[n - 5] - '0'),
                         static_cast<uint8_t>(10 * (m_label[n - 3] - '0') + (m_label[n - 1] - '0')));
        m_label.resize(n - 6);
    }
    return CKR_OK;
}

CK_RV CProfilePIV::ReadCapabilityContainer()
{
    // Room for the largest container the table allows.
    uint8_t buffer[512];
    CardSpan out{sizeof buffer, buffer};
    // Read straight from the card and not through ReadDataObject, so the serial is found even when
    // this object is not shown.
    const CK_RV rv = m_piv->GetData(PIV_TAG_CCC, &out);
    if (rv != CKR_OK)
        return rv;
    const uint8_t* content = nullptr;
    uint64_t contentLength = 0;
    // A malformed container is not reported as an error; the serial stays empty and the next
    // source is tried.
    if (!piv_tlv::Container(buffer, out.length, &content, &contentLength))
        return CKR_OK;
    CCardTlvReader reader(content, contentLength);
    CardTlvElement element;
    while (reader.Next(&element))
    {
        // Of the 21 bytes the first five are skipped and the remaining 16 are the card number.
        // PatchCardNumber writes at the same offset, so the two must stay in step.
        if (element.tag == 0xF0 && element.length == 21)
        {
            SetSerial(FormatCardNumber(element.value + 5));
            TraceWrite("ProfilePIV - Serial number %.*s", static_cast<int>(m_serial.size()),
                       m_serial.c_str());
        }
        else if (element.tag == 0xF5 && element.length == 1)
        {
            const uint8_t model = element.value[0];
            if (model == 0x10)
                TraceWrite("ProfilePIV - Registered data model: 'PIV End-Point'");
            else if (model == 0x02)
                TraceWrite("ProfilePIV - Registered data model: 'CAC v2'");
            else
                TraceWrite("ProfilePIV - Unknown data model (0x%.2X)", static_cast<unsigned>(model));
        }
    }
    return CKR_OK;
}

CK_RV CProfilePIV::ReadCardHolderId()
{
    CBuffer buffer;
    if (buffer.Resize(4096) != CKR_OK)
    {
        TraceWrite("ProfilePIV - Out of memory");
        return CKR_HOST_MEMORY;
    }
    uint64_t length = buffer.length;
    // While the serial is still unknown cacheId is empty, so this read goes to the card even
    // though the cache is asked for.
    const CK_RV rv = ReadDataObject(PIV_TAG_CHUID, buffer.data, &length, true);
    if (rv != CKR_OK)
        return rv;
    const uint8_t* content = nullptr;
    uint64_t contentLength = 0;
    if (!piv_tlv::Container(buffer.data, length, &content, &contentLength))
        return CKR_OK;
    CCardTlvReader reader(content, contentLength);
    CardTlvElement element;
    while (reader.Next(&element))
    {
        if (element.tag == 0x34 && element.length == PIV_CARD_NUMBER)
        {
            TraceData("ProfilePIV - GUID", element.value, PIV_CARD_NUMBER);
            // A serial found earlier is kept; the GUID is then only traced.
            if (m_serial.empty())
                SetSerial(FormatCardNumber(element.value));
        }
        else if (element.tag == 0x35 && element.length == 8)
        {
            const char* date = reinterpret_cast<const char*>(element.value);
            // The eight characters have no terminating zero, so each part is printed with its own
            // length: 4 for the year, 2 for the month, 2 for the day.
            TraceWrite("ProfilePIV - Expire date: %.*s-%.*s-%.*s", 4, date, 2, date + 4, 2, date + 6);
        }
    }
    return CKR_OK;
}

// ---- Token information ------------------------------------------------------------

CK_RV CProfilePIV::GetTokenLabel(uint8_t, char* out, uint64_t size, bool)
{
    // Blanks first, then the label over them. A label longer than the field is cut, and no
    // terminating zero is written.
    std::memset(out, ' ', size);
    std::memcpy(out, m_label.data(), std::min<uint64_t>(m_label.size(), size));
    return CKR_OK;
}

CK_RV CProfilePIV::GetManufacturerId(char* field, uint64_t width)
{
    return card->GetManufacturerPadded(field, width);
}

CK_RV CProfilePIV::GetSerialNumber(char* text, uint64_t* length)
{
    // When the room is too small the end of the serial is kept, since the last digits tell cards
    // apart: room for 4 turns "12345678" into "5678". The terminating zero is added only if there
    // is space left.
    const uint64_t n = std::min<uint64_t>(m_serial.size(), *length);
    std::memcpy(text, m_serial.data() + (m_serial.size() - n), n);
    if (n < *length)
        text[n] = '\0';
    *length = n;
    return CKR_OK;
}

CK_RV CProfilePIV::SetTokenLabel(const uint8_t*, uint64_t, PinRecord*)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// Rewrites the number inside one data object on the card. The new content is built and checked in
// memory first, so bad input or an unusable object ends the call before the management key is used
// or anything is written.
CK_RV CProfilePIV::SetSerialNumber(const uint8_t* data, uint64_t length, PinRecord* pin)
{
    uint8_t number[PIV_CARD_NUMBER];
    if (!ParseCardNumber(reinterpret_cast<const char*>(data), length, number))
    {
        TraceWrite("ProfilePIV - Bad serial number");
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    uint32_t tag = 0;
    // The capability container comes first here because LoadInformation also looks there first for
    // the serial.
    if (IsDataObjectEnabled(PIV_TAG_CCC))
        tag = PIV_TAG_CCC;
    else if (IsDataObjectEnabled(PIV_TAG_CHUID))
        tag = PIV_TAG_CHUID;
    else
        return CKR_FUNCTION_FAILED;

    CBuffer buffer;
    if (buffer.Resize(4096) != CKR_OK)
    {
        TraceWrite("ProfilePIV - Out of memory");
        return CKR_HOST_MEMORY;
    }
    CardSpan out{buffer.length, buffer.data};
    const uint8_t* content = nullptr;
    uint64_t contentLength = 0;
    CBuffer value;
    // Existing content is kept, so that only the number's bytes change. An object that is absent
    // or malformed is started from a template.
    if (m_piv->GetData(tag, &out) == CKR_OK &&
        piv_tlv::Container(buffer.data, out.length, &content, &contentLength))
        value.Assign(content, contentLength);
    else
    {
        // The 0xF0 element has the 21 bytes that PatchCardNumber looks for. Its last 16 are
        // placeholders that are overwritten before the object is written.
        static const uint8_t kCccTemplate[] = {
            0xF0, 0x15, 0xA0, 0x00, 0x00, 0x01, 0x16, 0x16, 0x12, 0x34, 0x56, 0x78, 0x90, 0x00,
            0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF1, 0x01, 0x21, 0xF2, 0x01,
            0x21, 0xF3, 0x00, 0xF4, 0x01, 0x00, 0xF5, 0x01, 0x10, 0xF6, 0x00, 0xF7, 0x00, 0xFA,
            0x00, 0xFB, 0x00, 0xFC, 0x00, 0xFD, 0x00, 0xFE, 0x00, 0xFE, 0x00};
        static const uint8_t kChuidTemplate[] = {0x34, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        if (tag == PIV_TAG_CCC)
            value.Assign(kCccTemplate, sizeof kCccTemplate);
        else
            value.Assign(kChuidTemplate, sizeof kChuidTemplate);
    }
    if (value.length == 0 || !PatchCardNumber(tag, value.data, value.length, number))
    {
        TraceWrite("ProfilePIV - Bad data object");
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    CK_RV rv = VerifyPin(pin, false);
    if (rv != CKR_OK)
    {
        TraceWrite("ProfilePIV - Failed to verify management key");
        return rv;
    }
    CardSpan patched{value.length, value.data};
    rv = m_piv->PutData(tag, &patched);
    CardPath path;
    MakeTagId(tag, &path);
    // Done before the result of PutData is looked at, so the cached file is dealt with after a
    // failed write too.
    WriteCachedFile(&path, nullptr, false);
    if (rv != CKR_OK)
    {
        TraceWrite("ProfilePIV - Failed to update serial number");
        return rv;
    }
    // Keeps the text as the caller gave it and moves cacheId along, so data is cached under the
    // new number from here on.
    SetSerial(std::string(reinterpret_cast<const char*>(data), length));
    return CKR_OK;
}

// Overwrites the number in place. No length changes, so the elements around it stay valid. False
// means that the content has no element of the expected tag and size.
bool CProfilePIV::PatchCardNumber(uint32_t tag, uint8_t* content, uint64_t length,
                                  const uint8_t number[PIV_CARD_NUMBER])
{
    CCardTlvReader reader(content, length);
    CardTlvElement element;
    while (reader.Next(&element))
    {
        // The reader hands out read-only pointers; taking the offset into content gives a writable
        // pointer to the same byte.
        uint8_t* value = content + (element.value - content);
        if (tag == PIV_TAG_CCC && element.tag == 0xF0 && element.length == 21)
        {
            std::memcpy(value + 5, number, PIV_CARD_NUMBER);
            return true;
        }
        if (tag == PIV_TAG_CHUID && element.tag == 0x34 && element.length == PIV_CARD_NUMBER)
        {
            std::memcpy(value, number, PIV_CARD_NUMBER);
            if (m_options.updateCardHolderGuid)
                TraceWrite("ProfilePIV - Update card holder guid blocked since used for card number");
            // The GUID now serves as the card number. Turning the option off keeps a later update
            // from replacing it, which would change the card's serial.
            m_options.updateCardHolderGuid = false;
            return true;
        }
    }
    return false;
}

// ---- PIN roles ------------------------------------------------------------------------

CK_RV CProfilePIV::GetPinReference(uint8_t pinType, uint8_t* reference)
{
    switch (pinType)
    {
    case CARD_PIN_USER1:
        *reference = 0x80;
        return CKR_OK;
    case CARD_PIN_UNBLOCK | CARD_PIN_USER1:
        *reference = 0x81;
        return CKR_OK;
    case CARD_PIN_SO:
        *reference = 0x9B;
        return CKR_OK;
    default:
        return CKR_FUNCTION_FAILED;
    }
}

CK_RV CProfilePIV::GetPinInfo(uint8_t pinType, PinInfo* info)
{
    *info = PinInfo();
    // The management key has a fixed length of 24 bytes, and no try counter is asked for.
    if (pinType == CARD_PIN_SO)
    {
        info->minimumLength = 24;
        info->maximumLength = 24;
        info->storedLength = 24;
        info->padByte = 0;
        info->flags =
            PIN_FLAG_SO_PIN | PIN_FLAG_INITIALIZED | PIN_FLAG_UNBLOCK_DISABLED | PIN_FLAG_CASE_SENSITIVE;
        return CKR_OK;
    }
    if (pinType != CARD_PIN_USER1 && pinType != (CARD_PIN_UNBLOCK | CARD_PIN_USER1))
        return CKR_FUNCTION_FAILED;
    // The user PIN and its unblocking PIN share these limits. A PIN of 4 characters needs four
    // bytes of 0xFF to fill the stored 8.
    info->minimumLength = 4;
    info->maximumLength = 8;
    info->storedLength = 8;
    info->padByte = 0xFF;
    info->flags = PIN_FLAG_INITIALIZED | PIN_FLAG_NEEDS_PADDING;
    if (m_options.requireDigits)
        info->flags |= PIN_FLAG_DIGITS;
    PinRecord probe;
    probe.pinType = pinType;
    GetPinReference(pinType, &probe.reference);
    // Three or more tries left set no flag.
    const uint64_t tries = GetPinStatusCached(&probe);
    if (tries == 0)
        info->flags |= PIN_FLAG_LOCKED;
    else if (tries == 1)
        info->flags |= PIN_FLAG_ONE_TRY;
    else if (tries == 2)
        info->flags |= PIN_FLAG_TWO_TRIES;
    return CKR_OK;
}

// ---- Update detection -------------------------------------------------------------

CK_RV CProfilePIV::ReadUpdateCounter()
{
    // Zero stands for "no counter from the card", which the test at the end relies on.
    m_updateCounter = 0;
    CBuffer buffer;
    if (buffer.Resize(4096) != CKR_OK)
    {
        TraceWrite("ProfilePIV - Out of memory");
        return CKR_HOST_MEMORY;
    }
    CardSpan out{buffer.length, buffer.data};
    const CK_RV rv = m_piv->GetData(PIV_TAG_SECURITY_OBJECT, &out);
    const uint8_t* content = nullptr;
    uint64_t contentLength = 0;
    if (rv == CKR_OK && piv_tlv::Container(buffer.data, out.length, &content, &contentLength))
    {
        CCardTlvReader reader(content, contentLength);
        CardTlvElement element;
        while (reader.Next(&element))
        {
            // Only the first 0xBB element is looked at, whether or not it proves usable.
            if (element.tag != 0xBB)
                continue;
            // The last bytes of the signed security object change with
            // every new signature.
            if (element.length >= 5 && element.length <= 900 && element.value[0] == 0x30)
            {
                // Read with the highest byte first: 12 34 56 78 gives 0x12345678.
                const uint8_t* last = element.value + element.length - 4;
                m_updateCounter = static_cast<uint32_t>(last[0]) << 24 |
                                  static_cast<uint32_t>(last[1]) << 16 | static_cast<uint32_t>(last[2]) << 8 |
                                  last[3];
            }
            break;
        }
    }
    // Also taken when the object was read but held no usable signature. The value returned is
    // still the card's, so an error can come with a valid counter from the configuration.
    if (m_updateCounter == 0)
        WriteUpdateCount(false, false);
    return rv;
}

// Keeps a counter in the local configuration for cards that offer none. It takes the listed value,
// or the date when there is none or restart is set, adds one if asked, and stores the result.
void CProfilePIV::WriteUpdateCount(bool increment, bool restart)
{
    // Short serials, among them the "0" of a card without a number, do not tell cards apart well
    // enough for a list. The counter then stays as it is.
    if (m_serial.size() <= 5)
        return;
    m_counterInConfig = true;
    // The list holds "counter,serial" pairs: a serial that would split it
    // is not listed.
    const bool listable = m_serial.find_first_of(",;") == std::string::npos;
    CConfig config;
    // A serial that cannot be listed leaves the configuration unopened. The counter then starts
    // from the date on each call and is held in memory only.
    const bool open = listable && config.OpenLocal(1, false) == CKR_OK;
    uint32_t counter = 0;
    bool found = false;
    if (open && !restart)
    {
        char text[64] = {};
        // Only an entry of exactly eight hexadecimal digits is accepted; anything else is treated
        // as not listed.
        if (config.IsListed("Temp", "UpdateCount", m_serial.c_str(), text, sizeof text) == CKR_OK &&
            std::strlen(text) == 8 &&
            std::all_of(text, text + 8, [](char c) { return HexDigitValue(c) >= 0; }))
        {
            counter = static_cast<uint32_t>(HexToUint64(text));
            found = true;
        }
    }
    if (!found)
        counter = DateCounter();
    // Only the low byte counts and it wraps without a carry, which leaves the date part alone:
    // 0x123456FF becomes 0x12345600.
    if (increment)
        counter = (counter & 0xFFFFFF00u) | ((counter + 1) & 0xFFu);
    if (open)
    {
        // Eight digits and the terminating zero, the same form that the check above accepts.
        char hex[9];
        HexFromUint32(counter, hex);
        config.AddToList("Temp", "UpdateCount", m_serial.c_str(), hex, kCountersKept);
        config.Close(true);
    }
    if (counter != m_updateCounter)
        TraceWrite("ProfilePIV - Update count %.8X", counter);
    m_updateCounter = counter;
}

void CProfilePIV::RestartUpdateCount()
{
    // A counter that comes from the card's security object is left alone. One from the
    // configuration goes back to the current date with a low byte of 00.
    if (m_counterInConfig)
        WriteUpdateCount(false, true);
}

bool CProfilePIV::CheckUpdateCounter()
{
    // The counter is read afresh, since the comparison is meant to notice a card changed since the
    // last look. Without a cache or a serial there is nothing to compare and the answer is false.
    ReadUpdateCounter();
    if (cache == nullptr || cacheId.length == 0)
        return false;
    return cache->CheckUpdateCounter(cacheId.data, cacheId.length, m_updateCounter);
}

uint32_t CProfilePIV::IncrementUpdateCounter(PinRecord*, bool flag)
{
    if (!flag)
        return 0;
    // A configured counter is raised here. A counter from the card is only read again, because it
    // changes when a new security object is written, so that write must come before this call.
    if (m_counterInConfig)
        WriteUpdateCount(true, false);
    else
        ReadUpdateCounter();
    return m_updateCounter;
}
