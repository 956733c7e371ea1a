// The MIFARE profile (see CProfileMifare.h): the library and the reader
// binding, the value definitions, the value lists and the private values'
// cipher.
#include "pkcs11/profiles/mifare/CProfileMifare.h"

#include "der/crypto/Pkcs12Kdf.h"
#include "der/crypto/Protect.h"
#include "foundation/config/CConfig.h"
#include "foundation/helper/CLibrary.h"
#include "foundation/helper/Encoding.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"
#include "pkcs11/cards/CardTypes.h"
#include "pkcs11/profiles/ProfileFeatures.h"
#include "pkcs11/readers/CReaderPCSC.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace
{

// Entries of this section are read by index from 1 up to MIFARE_VALUE_COUNT; each one defines a
// value that the profile can read from and write to the card.
constexpr char kSection[] = "SmartCard Mifare";
// These three references are the link between the object methods: LoadDataObjects puts one into
// the path, and ReadObjectData and WriteObjectData switch on it. They name no file on the card, so
// they must stay distinct from one another.
constexpr uint64_t kNumberReference = 0x80000001;
constexpr uint64_t kPublicReference = 0x80000002;
constexpr uint64_t kPrivateReference = 0x80000003;
constexpr uint64_t kNumberSize = 32;
// This is the size announced for both lists, not their real length. GetValueList works with the
// room the caller passes and fails with CKR_BUFFER_TOO_SMALL when the entries need more.
constexpr uint64_t kListSize = 1600;
// Purpose and iteration count both enter the derived key. Changing either gives another key for
// the same PIN, and private values already on a card would no longer decipher.
constexpr uint8_t kValueKeyPurpose = 17;
constexpr uint32_t kValueKeyIterations = 2000;
constexpr size_t kPinRoom = 63;
// A value is written as "0x" and two digits a byte within the library's
// 256-byte buffer.
constexpr size_t kLongestStoredValue = 127;
// An empty value clears one 16-byte block.
constexpr char kEmptyValue[] = "0x00000000000000000000000000000000";
constexpr size_t kReaderNameRoom = 65;
constexpr uint8_t kPinFlags = 0x18;

struct CardTypeRow
{
    uint8_t code;
    const char* name;
};

// The code is compared with the ATR byte at index 14. The names are copied into cardTypeName
// without a length check, so a new name must fit that field; the longest here has 18 characters.
const CardTypeRow kCardTypes[] = {
    {0x01, "MIFARE Standard 1K"},
    {0x02, "MIFARE Standard 4K"},
    {0x03, "MIFARE Ultralight"},
    {0x26, "MIFARE Mini"},
};

// Appends two digits a byte, so the bytes 41 42 add "4142". The scratch string has one character
// more than the digits, which the resize drops again, and it is wiped because the bytes may belong
// to a private value.
void AppendHex(std::string& out, const uint8_t* bytes, size_t length)
{
    std::string digits(2 * length + 1, '\0');
    HexEncode(bytes, length, &digits[0], digits.size());
    digits.resize(2 * length);
    out += digits;
    SecureWipeText(digits);
}

// The result borrows the pointer and excludes the terminator. The text must outlive it, which
// holds for the literals and the applicationName member that LoadDataObjects passes.
ProfileBytes Text(const char* text)
{
    return ProfileBytes{std::strlen(text), reinterpret_cast<const uint8_t*>(text)};
}

// Copies a text into a field of room characters (and a terminator); false
// when it does not fit.
bool CopyField(char* field, size_t room, const char* text, size_t length)
{
    // The field needs room + 1 bytes: a text of exactly room characters is accepted and its
    // terminator lands in field[room]. A refused text leaves the field untouched.
    if (length > room)
        return false;
    std::memcpy(field, text, length);
    field[length] = '\0';
    return true;
}

// Fills a fixed-width field in the PKCS#11 manner, with blanks and no terminator. "MIFARE" in a
// width of 8 is followed by two blanks; a longer text is cut at the width.
void PadField(char* field, uint64_t width, const char* text)
{
    std::memset(field, ' ', width);
    std::memcpy(field, text, std::min<uint64_t>(std::strlen(text), width));
}

// Wipes its text on every way out of a scope, early returns and breaks included. The declared
// destructor also means that there is no implicit move: moving a holder copies the text, and the
// source is wiped when it is destroyed in turn.
class CWipedString
{
public:
    ~CWipedString() { SecureWipeText(text); }
    std::string text;
};

} // namespace

// Index 14 exists only from 15 bytes on, hence the length test. A missing or shorter ATR and an
// unlisted code all give the plain "MIFARE"; a byte 0x02 gives "MIFARE Standard 4K". The result is
// a literal, so nobody frees it.
const char* MifareCardTypeName(const uint8_t* atr, uint64_t length)
{
    if (atr != nullptr && length >= 15)
        for (const CardTypeRow& row : kCardTypes)
            if (row.code == atr[14])
                return row.name;
    return "MIFARE";
}

// Decodes in place. This works because the write position stays behind the read position: "0x4142"
// is read from index 2 while "AB" is written from index 0. Decoding stops at the first pair that
// is not two hexadecimal digits, which includes the terminator, and a text without the "0x" prefix
// is kept as it is.
void MifareDecodeValue(char* value, size_t capacity)
{
    if (capacity == 0)
        return;
    value[capacity - 1] = '\0';
    if (value[0] != '0' || value[1] != 'x')
        return;
    size_t out = 0;
    for (size_t in = 2; in + 1 < capacity; in += 2)
    {
        const int high = HexDigitValue(value[in]);
        const int low = high < 0 ? -1 : HexDigitValue(value[in + 1]);
        if (low < 0)
            break;
        value[out++] = static_cast<char>(high << 4 | low);
    }
    value[out] = '\0';
}

// The card is dereferenced here for its ATR, so it must not be null; CreateProfileMifare tests
// that before it constructs the profile.
CProfileMifare::CProfileMifare(CCard* mifareCard, CCache* cardCache) : CProfile(mifareCard, cardCache)
{
    profileId = PROFILE_ID_MIFARE;
    versionMajor = 1;
    versionMinor = 0;
    manufacturerText = "MIFARE";
    std::strcpy(cardTypeName, MifareCardTypeName(mifareCard->atr.data, mifareCard->atr.length));
}

CProfileMifare::~CProfileMifare()
{
    // The key and the records, which also carry the card's read and write keys, are overwritten
    // before the memory is given back. Wiping a whole record as raw bytes requires MifareValue to
    // stay a plain structure that owns no memory.
    SecureWipe(valueKey, sizeof valueKey);
    for (MifareValue& record : values)
        SecureWipe(&record, sizeof record);
    UnloadLibrary();
}

CProfile* CreateProfileMifare(CCard* card, CCache* cache)
{
    if (card == nullptr)
        return nullptr;
    // The caller gets either a fully initialised profile, which it then owns, or null. A profile
    // whose Initialize failed is deleted here, and its destructor unloads whatever is still
    // loaded.
    auto* profile = new (std::nothrow) CProfileMifare(card, cache);
    if (profile != nullptr && profile->Initialize() != CKR_OK)
    {
        delete profile;
        return nullptr;
    }
    return profile;
}

CProfile* MakeProfileMifare(CCard* card, CCache* cache, const uint8_t*, uint64_t, uint32_t)
{
    return CreateProfileMifare(card, cache);
}

// ---- Initialisation ---------------------------------------------------------------------

CK_RV CProfileMifare::Initialize()
{
    // The flag is set only after the number and the values have been loaded, so a failed call can
    // be repeated while a second call after success does nothing.
    if (m_initialized)
        return CKR_OK;
    CK_RV rv = CProfile::Initialize();
    if (rv != CKR_OK)
    {
        TraceWrite("ProfileMifare - Generic initialize failed");
        return rv;
    }
    // ConnectReader needs the PC/SC reader name, context and card handle for the library, so other
    // reader kinds are refused before the library is loaded.
    if (card->reader == nullptr || card->reader->Kind() != READER_KIND_PCSC)
    {
        TraceWrite("ProfileMifare - Not PC/SC reader");
        return CKR_FUNCTION_FAILED;
    }
    rv = LoadLibrary();
    if (rv != CKR_OK)
    {
        TraceWrite("ProfileMifare - Failed to load library");
        return rv;
    }
    rv = ConnectReader(true);
    if (rv != CKR_OK)
    {
        TraceWrite("ProfileMifare - Failed to connect reader");
        UnloadLibrary();
        return rv;
    }
    // The number is read without a key. This is also the first call that needs ConfigProc: a
    // library without that function passes LoadLibrary and makes the initialisation fail here.
    char number[MIFARE_VALUE_ROOM + 1] = {};
    rv = LibraryRead("Number", nullptr, number, sizeof number);
    if (rv != CKR_OK)
        TraceWrite("ProfileMifare - Failed to get number");
    else
    {
        // A number that is too long is cut, not refused. The stored text later serves as the salt
        // in DeriveValueKey, so a different cut would change the keys of cards whose number
        // reaches the limit.
        CopyField(cardNumber, MIFARE_FIELD_ROOM, number,
                  std::min<size_t>(std::strlen(number), MIFARE_FIELD_ROOM));
        // Passes false because the reader is already locked and bound by this method; the one
        // release below ends that binding.
        rv = LoadValues(false);
        if (rv != CKR_OK)
            TraceWrite("ProfileMifare - Failed to load data list");
    }
    if (rv == CKR_OK)
    {
        TraceWrite("ProfileMifare - Loaded contactless card %s", cardNumber);
        char product[128] = {};
        GetProductName(product, sizeof product);
        CopyField(applicationName, MIFARE_FIELD_ROOM, product,
                  std::min<size_t>(std::strlen(product), MIFARE_FIELD_ROOM));
        m_initialized = true;
    }
    // Runs after success and failure alike. It must come before the unloading, since ReleaseReader
    // still calls into the library to clear the reader context.
    ReleaseReader(true);
    if (rv != CKR_OK)
        UnloadLibrary();
    return rv;
}

CK_RV CProfileMifare::LoadLibrary()
{
    if (m_module != nullptr)
    {
        TraceWrite("ProfileMifare - Library already loaded");
        return CKR_OK;
    }
    m_module = HelperLoadComponent("mifare");
    if (m_module == nullptr)
        return CKR_FUNCTION_FAILED;
    // Only SetReaderContext is required at this point. ConfigProc may be null, in which case
    // LibraryRead and LibraryWrite return CKR_FUNCTION_FAILED.
    m_setReaderContext =
        reinterpret_cast<MifareSetReaderContextProc>(HelperGetProcAddress(m_module, "SetReaderContext"));
    m_configProc = reinterpret_cast<MifareConfigProc>(HelperGetProcAddress(m_module, "ConfigProc"));
    if (m_setReaderContext == nullptr)
    {
        TraceWrite("ProfileMifare - Functions missing for library");
        UnloadLibrary();
        return CKR_FUNCTION_FAILED;
    }
    TraceWrite("ProfileMifare - Loaded library");
    return CKR_OK;
}

void CProfileMifare::UnloadLibrary()
{
    // Does nothing without a loaded module, so the destructor can follow an Initialize that has
    // already unloaded it. The function pointers are cleared with the module because they point
    // into it.
    if (m_module == nullptr)
        return;
    HelperFreeLibrary(m_module);
    m_module = nullptr;
    m_setReaderContext = nullptr;
    m_configProc = nullptr;
    TraceWrite("ProfileMifare - Released library");
}

// Locks the reader if asked, then hands its name, context and card handle to the library. On
// success the lock stays held and m_bound is set, and the caller must pair the call with
// ReleaseReader. On failure a lock taken here is given back at once, so the caller has nothing to
// release.
CK_RV CProfileMifare::ConnectReader(bool lock)
{
    CReader* reader = card->reader;
    if (m_setReaderContext == nullptr || reader == nullptr)
        return CKR_FUNCTION_FAILED;
    if (lock && !reader->BeginSession())
    {
        TraceWrite("ProfileMifare - Failed to lock reader");
        return CKR_FUNCTION_FAILED;
    }
    char name[kReaderNameRoom + 1] = {};
    auto* pcsc = dynamic_cast<CReaderPCSC*>(reader);
    CK_RV rv = CKR_OK;
    // A reader that is not a CReaderPCSC fails here, and so does a name longer than the buffer:
    // the library is not given a shortened name.
    if (pcsc == nullptr || !CopyField(name, kReaderNameRoom, pcsc->PcscName(), std::strlen(pcsc->PcscName())))
    {
        TraceWrite("ProfileMifare - Failed to get reader name");
        rv = CKR_FUNCTION_FAILED;
    }
    else if (pcsc->CardContext() == 0 || pcsc->CardHandle() == 0)
    {
        TraceWrite("ProfileMifare - Failed to get reader/card context");
        rv = CKR_FUNCTION_FAILED;
    }
    else if (m_setReaderContext(name, static_cast<long>(pcsc->CardContext()),
                                static_cast<long>(pcsc->CardHandle())) != 0)
    {
        TraceWrite("ProfileMifare - Failed to set readerr");
        rv = CKR_FUNCTION_FAILED;
    }
    if (rv == CKR_OK)
        m_bound = true;
    else if (lock)
        reader->EndSession();
    return rv;
}

void CProfileMifare::ReleaseReader(bool release)
{
    if (!release || !m_bound)
        return;
    // Cleared first, so that a second release has no effect. The library then drops its context
    // before the session ends, and it no longer holds the handles once the reader is unlocked.
    m_bound = false;
    if (m_setReaderContext != nullptr)
        m_setReaderContext(nullptr, 0, 0);
    if (!card->reader->EndSession())
        TraceWrite("ProfileMifare - Failed to release reader");
}

// The buffer is zeroed before the call and its last byte is forced to zero after it, so a
// successful read gives a terminated text whatever the library wrote. The size must therefore be
// at least 1.
CK_RV CProfileMifare::LibraryRead(const char* address, const char* key, char* out, size_t size)
{
    if (m_configProc == nullptr)
        return CKR_FUNCTION_FAILED;
    std::memset(out, 0, size);
    if (m_configProc(MIFARE_OPERATION_READ, address, key, out, static_cast<unsigned long>(size)) != 0)
        return CKR_FUNCTION_FAILED;
    out[size - 1] = '\0';
    return CKR_OK;
}

CK_RV CProfileMifare::LibraryWrite(const char* address, const char* key, const char* value)
{
    if (m_configProc == nullptr)
        return CKR_FUNCTION_FAILED;
    return m_configProc(MIFARE_OPERATION_WRITE, address, key, value) == 0 ? CKR_OK : CKR_FUNCTION_FAILED;
}

// ---- Value definitions, loading and storing ---------------------------------------------

bool CProfileMifare::ReadValueDefinition(void* configuration, uint32_t n, MifareValue* record)
{
    // An entry reads "name,type;address;read key;write key". For example "Badge,private;5;K1;K2"
    // gives the private value Badge at address 5, read with K1 and written with K2. The untyped
    // configuration argument must point to a CConfig.
    auto* config = static_cast<CConfig*>(configuration);
    char entry[512] = {};
    *record = MifareValue();
    if (!config->GetIndexedEntry(kSection, n, entry, sizeof entry))
        return false;
    const std::string text = entry;
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t semicolon; (semicolon = text.find(';', start)) != std::string::npos; start = semicolon + 1)
        fields.push_back(text.substr(start, semicolon - start));
    fields.push_back(text.substr(start));
    // Pads to four fields, so that omitted ones read as empty and can be indexed below; further
    // fields are ignored. The references into the vector are taken only after this, because
    // resizing may move its elements.
    fields.resize(std::max<size_t>(fields.size(), 4));
    const std::string& nameField = fields[0];
    // The last comma separates the type, so a name may itself contain commas: "A,B,public" is the
    // public value "A,B". Case is ignored in the type but blanks are not removed, so "Badge,
    // private" is refused.
    const size_t comma = nameField.rfind(',');
    std::string kind = comma == std::string::npos ? std::string() : nameField.substr(comma + 1);
    std::transform(kind.begin(), kind.end(), kind.begin(),
                   [](char c) { return static_cast<char>(std::tolower(c)); });
    if (kind != "private" && kind != "public")
    {
        TraceWrite("ProfileMifare - Missing public/private type for object %u", n);
        return false;
    }
    // The comma exists here, since an entry without one has an empty type and was refused above.
    // Position 0 means an empty name.
    if (comma == 0 || !CopyField(record->name, MIFARE_NAME_ROOM, nameField.data(), comma))
    {
        TraceWrite("ProfileMifare - Missing name for object %u", n);
        return false;
    }
    // The read key is mandatory, while an empty write key falls back to it further down. The
    // failures from here on reset the record, because its name or a key has already been filled in
    // and a name marks a record as in use.
    if (fields[2].empty() || !CopyField(record->readKey, MIFARE_KEY_ROOM, fields[2].data(), fields[2].size()))
    {
        TraceWrite("ProfileMifare - Missing key for object %u", n);
        *record = MifareValue();
        return false;
    }
    const std::string& writeKey = fields[3].empty() ? fields[2] : fields[3];
    if (!CopyField(record->address, MIFARE_ADDRESS_ROOM, fields[1].data(), fields[1].size()) ||
        !CopyField(record->writeKey, MIFARE_KEY_ROOM, writeKey.data(), writeKey.size()))
    {
        *record = MifareValue();
        return false;
    }
    record->isPrivate = kind == "private";
    return true;
}

// Pass connect as false only while the reader is already bound. Private values are kept in the
// records just as the card holds them, enciphered; the methods that need the plain text decipher
// copies.
CK_RV CProfileMifare::LoadValues(bool connect)
{
    CK_RV rv = CKR_OK;
    if (connect && (rv = ConnectReader(true)) != CKR_OK)
    {
        TraceWrite("ProfileMifare - Failed to connect");
        return rv;
    }
    CConfig config;
    rv = config.OpenGlobal(0);
    if (rv != CKR_OK)
        TraceWrite("ProfileMifare - Failed to open global configuration");
    else
    {
        // The first missing or invalid definition ends the list.
        uint32_t n = 1;
        for (; n <= MIFARE_VALUE_COUNT; ++n)
        {
            MifareValue& record = values[n - 1];
            if (!ReadValueDefinition(&config, n, &record))
                break;
            // A value that cannot be read keeps its definition and becomes empty. It neither ends
            // the list nor changes the result, so the value still appears by name and can be
            // written.
            if (LibraryRead(record.address, record.readKey, record.value, sizeof record.value) == CKR_OK)
                MifareDecodeValue(record.value, sizeof record.value);
            else
                record.value[0] = '\0';
        }
        // Continues with the same n, so the record whose definition failed is cleared along with
        // all that follow it, and nothing remains from an earlier load.
        for (; n <= MIFARE_VALUE_COUNT; ++n)
            values[n - 1] = MifareValue();
    }
    if (connect)
        ReleaseReader(true);
    return rv;
}

// Writes all records of one kind, not only those that changed. The first failure ends the loop,
// and records handled before it have already been written to the card.
CK_RV CProfileMifare::StoreValues(bool connect, bool isPrivate)
{
    if (!connect)
        return CKR_FUNCTION_FAILED;
    CK_RV rv = ConnectReader(true);
    if (rv != CKR_OK)
    {
        TraceWrite("ProfileMifare - Failed to connect");
        return rv;
    }
    for (const MifareValue& record : values)
    {
        if (record.name[0] == '\0' || record.isPrivate != isPrivate)
            continue;
        const size_t length = std::strlen(record.value);
        if (length > kLongestStoredValue)
        {
            TraceWrite("ProfileMifare - Failed to update '%s' value", record.name);
            rv = CKR_ATTRIBUTE_VALUE_INVALID;
            break;
        }
        CWipedString text;
        if (length == 0)
            text.text = kEmptyValue;
        else
        {
            // The characters of the value are encoded, not a number they may spell: "12" is
            // written as "0x3132", which MifareDecodeValue turns back into "12" on the next load.
            text.text = "0x";
            AppendHex(text.text, reinterpret_cast<const uint8_t*>(record.value), length);
        }
        if (LibraryWrite(record.address, record.writeKey, text.text.c_str()) != CKR_OK)
        {
            TraceWrite("ProfileMifare - Failed to update '%s' value", record.name);
            rv = CKR_ATTRIBUTE_VALUE_INVALID;
            break;
        }
    }
    ReleaseReader(true);
    return rv;
}

// ---- Private values ---------------------------------------------------------------------

CK_RV CProfileMifare::DeriveValueKey(const PinRecord* pin, uint8_t* key, size_t keyLength)
{
    // The PIN is the password and the card number the salt, so one PIN gives different keys on
    // cards with different numbers. cardNumber must therefore be set before any login. The PIN is
    // copied to a terminated buffer, which is wiped before the return.
    if (pin == nullptr || pin->length > kPinRoom)
        return CKR_FUNCTION_FAILED;
    char text[kPinRoom + 1] = {};
    std::memcpy(text, pin->value, pin->length);
    const int32_t done = Pkcs12DeriveKey(text, kValueKeyPurpose, reinterpret_cast<const uint8_t*>(cardNumber),
                                         std::strlen(cardNumber), kValueKeyIterations, key, keyLength);
    SecureWipe(text, sizeof text);
    return done == 0 ? CKR_OK : CKR_FUNCTION_FAILED;
}

CK_RV CProfileMifare::CryptValue(bool encrypt, char* text, size_t capacity, const uint8_t* key)
{
    // Plain and cipher text are both hexadecimal digits of equal length, so the result replaces
    // the text in place and the old terminator stays valid. On an error the text is unchanged, and
    // an empty value is accepted as it is.
    const size_t length = strnlen(text, capacity);
    if (length == 0)
        return CKR_OK;
    for (size_t i = 0; i < length; ++i)
        if (HexDigitValue(text[i]) < 0)
        {
            TraceWrite("ProfileMifare - Private data must be hexadecimal encoded");
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
    // Sixteen digits are 8 bytes, one Triple DES block. A text of 32 digits thus becomes 16 bytes
    // or two blocks, while one of 20 digits is refused.
    if (length % 16 != 0)
    {
        TraceWrite("ProfileMifare - Private data must be multiple of 16 hexadecimal characters");
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    std::vector<uint8_t> bytes(length / 2);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(HexDigitValue(text[2 * i]) << 4 | HexDigitValue(text[2 * i + 1]));
    CK_RV rv = HelperTripleDesCbc(bytes.data(), bytes.size(), key, MIFARE_VALUE_KEY_BYTES, encrypt, nullptr);
    if (rv != CKR_OK)
        TraceWrite("ProfileMifare - Failed to 3DES encrypt");
    else
    {
        CWipedString hex;
        AppendHex(hex.text, bytes.data(), bytes.size());
        std::memcpy(text, hex.text.data(), length);
    }
    SecureWipe(bytes.data(), bytes.size());
    return rv;
}

// Success means that a key could be derived; the PIN is not compared with anything. The key is
// built in a local buffer, so a failed derivation leaves the earlier key and login state in place.
CK_RV CProfileMifare::VerifyPin(PinRecord* pin, bool)
{
    uint8_t key[MIFARE_VALUE_KEY_BYTES];
    const CK_RV rv = DeriveValueKey(pin, key, sizeof key);
    if (rv == CKR_OK)
    {
        std::memcpy(valueKey, key, sizeof key);
        loggedIn = true;
    }
    SecureWipe(key, sizeof key);
    return rv;
}

CK_RV CProfileMifare::ChangePin(PinRecord* oldPin, PinRecord* newPin)
{
    // The card cannot tell a wrong PIN: without this check a mistyped old
    // PIN would re-encrypt values it never deciphered and destroy them.
    if (!loggedIn)
        return CKR_USER_NOT_LOGGED_IN;
    uint8_t oldKey[MIFARE_VALUE_KEY_BYTES];
    uint8_t newKey[MIFARE_VALUE_KEY_BYTES];
    CK_RV rv = DeriveValueKey(oldPin, oldKey, sizeof oldKey);
    // The old PIN is checked through its derived key against the key of the current login, so what
    // counts as correct is the PIN last given to VerifyPin.
    if (rv == CKR_OK && !SecureEqual(oldKey, valueKey, sizeof oldKey))
        rv = CKR_PIN_INCORRECT;
    if (rv == CKR_OK)
        rv = DeriveValueKey(newPin, newKey, sizeof newKey);
    // Worked on copies, so that a failure half-way leaves the records and
    // the key as they were.
    MifareValue* copies = rv == CKR_OK ? new (std::nothrow) MifareValue[MIFARE_VALUE_COUNT] : nullptr;
    if (rv == CKR_OK && copies == nullptr)
        rv = CKR_HOST_MEMORY;
    bool anyPrivate = false;
    for (uint32_t i = 0; rv == CKR_OK && i < MIFARE_VALUE_COUNT; ++i)
    {
        copies[i] = values[i];
        if (values[i].name[0] == '\0' || !values[i].isPrivate)
            continue;
        anyPrivate = true;
        // Each private value is deciphered with the login key and enciphered again with the new
        // one, within the copy. Public and unused records are copied unchanged.
        rv = CryptValue(false, copies[i].value, sizeof copies[i].value, valueKey);
        if (rv != CKR_OK)
            TraceWrite("ProfileMifare - Failed to process private value with old pin");
        else if ((rv = CryptValue(true, copies[i].value, sizeof copies[i].value, newKey)) != CKR_OK)
            TraceWrite("ProfileMifare - Failed to process private value with new pin");
    }
    if (rv == CKR_OK)
    {
        // StoreValues writes from the member records, so the new values must be in place before it
        // runs. The kept set restores those records if storing fails, and the new key is adopted
        // only after success. Without private values the card is not written at all.
        MifareValue* kept = new (std::nothrow) MifareValue[MIFARE_VALUE_COUNT];
        if (kept == nullptr)
            rv = CKR_HOST_MEMORY;
        else
        {
            std::copy(values, values + MIFARE_VALUE_COUNT, kept);
            std::copy(copies, copies + MIFARE_VALUE_COUNT, values);
            if (anyPrivate)
                rv = StoreValues(true, true);
            if (rv != CKR_OK)
                std::copy(kept, kept + MIFARE_VALUE_COUNT, values);
            else
                std::memcpy(valueKey, newKey, sizeof newKey);
            SecureWipe(kept, sizeof(MifareValue) * MIFARE_VALUE_COUNT);
            delete[] kept;
        }
    }
    if (copies != nullptr)
    {
        SecureWipe(copies, sizeof(MifareValue) * MIFARE_VALUE_COUNT);
        delete[] copies;
    }
    SecureWipe(oldKey, sizeof oldKey);
    SecureWipe(newKey, sizeof newKey);
    return rv;
}

// ---- Token information ------------------------------------------------------------------

CK_RV CProfileMifare::GetTokenLabel(uint8_t, char* out, uint64_t size, bool)
{
    PadField(out, size, cardTypeName);
    return CKR_OK;
}

CK_RV CProfileMifare::GetSerialNumberPadded(char* field, uint64_t width)
{
    PadField(field, width, cardNumber);
    return CKR_OK;
}

// The defaults 4 and 8 hold when the configuration cannot be opened or a setting is absent or 0. A
// configured minimum is raised to at least 2, and a configured maximum is brought into 1 to 64.
CK_RV CProfileMifare::GetPinInfo(uint8_t, PinInfo* info)
{
    *info = PinInfo();
    uint64_t minimum = 4;
    uint64_t maximum = 8;
    CConfig config;
    if (config.OpenGlobal(0) == CKR_OK)
    {
        int64_t number = 0;
        if (config.GetInt("SmartCard", "PinMinLen", &number) == CKR_OK && number != 0)
            minimum = static_cast<uint64_t>(std::max<int64_t>(number, 2));
        number = 0;
        if (config.GetInt("SmartCard", "PinMaxLen", &number) == CKR_OK && number != 0)
            maximum = static_cast<uint64_t>(std::clamp<int64_t>(number, 1, 64));
    }
    // The maximum wins over the minimum: settings of 10 and 6 report 6 for both. Limiting to 64
    // also keeps the values within the 8-bit fields.
    info->minimumLength = static_cast<uint8_t>(std::min(std::min<uint64_t>(minimum, 64), maximum));
    info->maximumLength = static_cast<uint8_t>(maximum);
    info->flags = kPinFlags;
    return CKR_OK;
}

// ---- Objects ----------------------------------------------------------------------------

CK_RV CProfileMifare::LoadDataObjects(uint64_t* cardId, CardPath* path, ProfileBytes* label,
                                      ProfileBytes* application, ProfileBytes* objectId, uint64_t* flags,
                                      uint64_t* counter, PinRecord*)
{
    // One object is described per call and the counter moves on each time. A caller starting at 0
    // gets the serial number, the public list and the private list, and then CKR_DEVICE_ERROR as
    // the end of the enumeration.
    const uint64_t n = (*counter)++;
    *cardId = PROFILE_DATA_OBJECT_ID;
    *objectId = ProfileBytes{};
    *path = CardPath();
    *label = Text("");
    *application = Text(applicationName);
    switch (n)
    {
    case 0:
        path->reference = kNumberReference;
        path->size = kNumberSize;
        *application = Text("MIFARE");
        *label = Text("Card Serial Number");
        *flags = kObjectShownByAll;
        return CKR_OK;
    case 1:
        path->reference = kPublicReference;
        path->size = kListSize;
        *flags = kObjectShownByAll | kObjectModifiable;
        return CKR_OK;
    case 2:
        path->reference = kPrivateReference;
        path->size = kListSize;
        *flags = kObjectShownByAll | kObjectModifiable | kObjectPrivate;
        return CKR_OK;
    default:
        return CKR_DEVICE_ERROR;
    }
}

// The output length is the available room on entry and the number of bytes written on success. The
// serial number is returned without its terminator.
CK_RV CProfileMifare::ReadObjectData(CardPath* path, CardSpan* output, PinRecord*, uint8_t)
{
    if (path == nullptr || output == nullptr)
        return CKR_ARGUMENTS_BAD;
    switch (path->reference)
    {
    case kNumberReference:
    {
        const uint64_t length = std::strlen(cardNumber);
        if (output->length < length)
            return CKR_BUFFER_TOO_SMALL;
        std::memcpy(output->data, cardNumber, length);
        output->length = length;
        return CKR_OK;
    }
    case kPublicReference:
        return GetValueList(false, output->data, &output->length);
    case kPrivateReference:
        return GetValueList(true, output->data, &output->length);
    default:
        return CKR_DEVICE_ERROR;
    }
}

// The list is one zero byte followed by zero, name, zero, value, zero for each entry. Name "A"
// with value "12" gives 00 00 41 00 31 32 00, 7 bytes; a list without entries is the single first
// byte. SetValueList reads the same layout.
CK_RV CProfileMifare::GetValueList(bool isPrivate, uint8_t* out, uint64_t* length)
{
    if (out == nullptr || *length == 0)
    {
        TraceWrite("ProfileMifare - Buffer too small");
        return CKR_BUFFER_TOO_SMALL;
    }
    const uint64_t room = *length;
    uint64_t used = 0;
    out[used++] = 0;
    CK_RV rv = CKR_OK;
    for (const MifareValue& record : values)
    {
        if (record.name[0] == '\0' || record.isPrivate != isPrivate)
            continue;
        // Deciphering works on this copy, so the record itself stays enciphered. If it fails, the
        // value is listed in its stored form.
        MifareValue shown = record;
        if (isPrivate)
        {
            const CK_RV crypt = CryptValue(false, shown.value, sizeof shown.value, valueKey);
            if (crypt != CKR_OK)
            {
                TraceWrite("ProfileMifare - Failed to process private value");
                shown = record;
                rv = crypt;
            }
            else
                rv = CKR_OK;
        }
        const size_t nameLength = std::strlen(shown.name);
        const size_t valueLength = std::strlen(shown.value);
        // The 3 counts the zero bytes around name and value. An entry that does not fit is left
        // out whole, and the length then covers the entries written before it.
        if (used + 3 + nameLength + valueLength > room)
        {
            SecureWipe(&shown, sizeof shown);
            TraceWrite("ProfileMifare - Buffer too small");
            rv = CKR_BUFFER_TOO_SMALL;
            break;
        }
        out[used++] = 0;
        std::memcpy(out + used, shown.name, nameLength);
        used += nameLength;
        out[used++] = 0;
        std::memcpy(out + used, shown.value, valueLength);
        used += valueLength;
        out[used++] = 0;
        SecureWipe(&shown, sizeof shown);
    }
    *length = used;
    return rv;
}

// Takes a list in the layout of GetValueList and changes only the records it names. Nothing
// reaches the card here; WriteObjectData calls StoreValues afterwards.
CK_RV CProfileMifare::SetValueList(bool isPrivate, const uint8_t* list, uint64_t length)
{
    if (list == nullptr || length == 0 || list[0] != 0)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    struct Pair
    {
        std::string name;
        CWipedString value;
        MifareValue* record = nullptr;
    };
    std::vector<Pair> pairs;
    // Starts behind the leading zero byte. The shortest entry has 4 bytes, a one-letter name with
    // an empty value, so a shorter rest ends the list, as do three zero bytes in a row. Zero
    // padding after the last entry is therefore accepted.
    uint64_t at = 1;
    // First pass: every name known, every pair well formed.
    while (length - at >= 4 && !(list[at] == 0 && list[at + 1] == 0 && list[at + 2] == 0))
    {
        const auto* text = reinterpret_cast<const char*>(list + at + 1);
        const uint64_t left = length - at - 1;
        const size_t nameLength = strnlen(text, left);
        // The name must be followed by its zero byte and at least one more byte. This also keeps
        // the remaining length for the value search from running below zero.
        if (list[at] != 0 || nameLength == 0 || nameLength + 1 >= left)
        {
            TraceWrite("ProfileMifare - Bad value format");
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        const size_t valueLength = strnlen(text + nameLength + 1, left - nameLength - 1);
        // Here the value ran to the end of the list without its closing zero byte.
        if (nameLength + 1 + valueLength >= left)
        {
            TraceWrite("ProfileMifare - Bad value format");
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        Pair pair;
        pair.name.assign(text, nameLength);
        pair.value.text.assign(text + nameLength + 1, valueLength);
        // Only records of the requested kind match, so a private value cannot be set through the
        // public list. The pointer stays valid because the records are a member array that does
        // not move.
        for (MifareValue& record : values)
            if (record.name[0] != '\0' && record.isPrivate == isPrivate && pair.name == record.name)
                pair.record = &record;
        if (pair.record == nullptr)
        {
            TraceWrite("ProfileMifare - Data '%s' not available in configuration", pair.name.c_str());
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        // A value the store could not encode is refused before any record
        // changes (a private value's cipher text is as long as its text).
        if (pair.value.text.size() > kLongestStoredValue)
        {
            TraceWrite("ProfileMifare - Bad value format");
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        pairs.push_back(std::move(pair));
        // Steps over the entry and its three zero bytes: name "A" with value "12" moves from 1 to
        // 7. The checks above keep this at or below the length, so the unsigned subtraction in the
        // loop condition cannot wrap.
        at += 1 + nameLength + 1 + valueLength + 1;
    }
    // Second pass: the values enciphered, then taken, all or none.
    std::vector<MifareValue> staged(values, values + MIFARE_VALUE_COUNT);
    CK_RV rv = CKR_OK;
    for (Pair& pair : pairs)
    {
        // The pointer's distance from the start of the records gives the index into the staged
        // copy. If a name occurs twice in the list, the later value replaces the earlier one.
        MifareValue& record = staged[static_cast<size_t>(pair.record - values)];
        // Clearing the whole field first terminates the new text and leaves no tail of a longer
        // old value behind it.
        std::memset(record.value, 0, sizeof record.value);
        std::memcpy(record.value, pair.value.text.data(), pair.value.text.size());
        // A private value must satisfy the digit and length rules of CryptValue. A refusal leaves
        // the loop before the staged records are copied back, so the current ones are unchanged.
        if (isPrivate && (rv = CryptValue(true, record.value, sizeof record.value, valueKey)) != CKR_OK)
            break;
    }
    if (rv == CKR_OK)
        std::copy(staged.begin(), staged.end(), values);
    for (MifareValue& record : staged)
        SecureWipe(&record, sizeof record);
    return rv;
}

CK_RV CProfileMifare::WriteObjectData(CardPath* path, const CardSpan* data, PinRecord*)
{
    if (path == nullptr || data == nullptr)
        return CKR_ARGUMENTS_BAD;
    switch (path->reference)
    {
    case kNumberReference:
        TraceWrite("ProfileMifare - Card serial number may not be updated");
        return CKR_FUNCTION_FAILED;
    case kPublicReference:
    case kPrivateReference:
    {
        const bool isPrivate = path->reference == kPrivateReference;
        // Without a login the key is not known: values enciphered under it
        // could never be read back.
        if (isPrivate && !loggedIn)
            return CKR_USER_NOT_LOGGED_IN;
        const CK_RV rv = SetValueList(isPrivate, data->data, data->length);
        // The records are updated first, because StoreValues takes what it writes from them; a
        // rejected list never reaches the card.
        return rv != CKR_OK ? rv : StoreValues(true, isPrivate);
    }
    default:
        TraceWrite("ProfileMifare - Unknown file id");
        return CKR_DEVICE_ERROR;
    }
}

CK_RV CProfileMifare::SetValue(CK_OBJECT_CLASS objectClass, CardPath* path, const ProfileBytes* value,
                               PinRecord* pin)
{
    if (objectClass != CKO_DATA)
    {
        TraceWrite("ProfileMifare - Only data object values may be updated");
        return CKR_FUNCTION_FAILED;
    }
    if (value == nullptr)
        return CKR_ARGUMENTS_BAD;
    // CardSpan holds a writable pointer, hence the cast. WriteObjectData only reads through it,
    // and it must stay that way because the caller's value is constant.
    const CardSpan data{value->length, const_cast<uint8_t*>(value->data)};
    return WriteObjectData(path, &data, pin);
}
