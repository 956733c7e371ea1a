/*
 * Opens up to two configuration stores as one view, reads settings through both, writes them to
 * the first and closes them again. Typed reads end in GetString, which asks item 0 and then item 1
 * through GetValueFrom, where conditions are resolved and the reference is recorded; the From
 * variants go there directly for one item. Typed writes end in SetString, which skips a value that
 * is already stored and may repeat the write elsewhere, while data entries and AddEntry go
 * straight to item 0. The methods share the two item pointers, the flags of the last Open and the
 * switch that turns conditions off. A store must be opened before anything can be read or written,
 * and Close with release makes both places free for a new Open.
 */
#include "foundation/config/CConfig.h"

#include "foundation/config/CConfigFile.h"
#include "foundation/config/CConfigInternal.h"
#include "foundation/config/ConfigLocation.h"
#include "foundation/helper/CodePage.h"
#include "foundation/helper/Encoding.h"
#include "foundation/helper/FileUtil.h"
#include "foundation/helper/NumberParse.h"
#include "foundation/helper/ProtectedMode.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/StringUtil.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

using config_internal::Scratch;

namespace
{

// Size of the path buffers, terminator included. OpenLocal copies one such buffer into another
// with strcpy, so both must keep the same size.
constexpr size_t kPathSize = 260;
// Numeric getters read into this much.
constexpr size_t kNumberSize = 256;
// Versioned keys stay below this length.
constexpr size_t kVersionedKeyMax = 64;

// Accepts a null buffer or a size of zero, so getters can clear their output before they check
// their arguments.
void Empty(char* out, size_t size)
{
    if (out && size)
        out[0] = 0;
}

void EmptyWide(char16_t* out, size_t count)
{
    if (out && count)
        out[0] = 0;
}

// UTF-8 text into wide text of count units with terminator; a pair of
// surrogates is never split at the cut.
void Utf8ToWideCut(const char* text, char16_t* out, size_t count)
{
    EmptyWide(out, count);
    // An empty or missing text leaves out as the empty string set above; a null buffer or a count
    // of zero leaves nothing to write to.
    if (!out || count == 0 || !text || !*text)
        return;
    char16_t* wide = nullptr;
    int64_t length = MultiByteToWide(CP_UTF8, text, &wide);
    if (!wide)
        return;
    size_t n = static_cast<size_t>(length);
    // One unit is kept for the terminator. With count 5, three letters followed by a character
    // that needs a surrogate pair make 5 units: n is cut to 4, the last unit kept would be the
    // first half of the pair, so n drops to 3 and only the letters remain.
    if (n > count - 1)
    {
        n = count - 1;
        if (n > 0 && wide[n - 1] >= 0xD800 && wide[n - 1] <= 0xDBFF)
            --n;
    }
    std::memcpy(out, wide, n * sizeof(char16_t));
    out[n] = 0;
    std::free(wide);
}

// Room for the UTF-8 form of up to count - 1 wide characters.
size_t Utf8RoomFor(size_t count)
{
    // One UTF-16 unit needs at most 3 bytes in UTF-8, and a surrogate pair needs 4 bytes for its 2
    // units, so 3 per unit is enough. A count of 10 gives 31 bytes; large counts are capped at
    // CONFIG_VALUE_SIZE.
    const size_t room = count * 3 + 1;
    return room > CONFIG_VALUE_SIZE ? CONFIG_VALUE_SIZE : room;
}

// Signed decimal: an optional "-" and the leading digits.
int64_t ParseDecimal(const char* text)
{
    bool negative = false;
    // A leading "+" is skipped as well and leaves the number positive. Blanks are not skipped, so
    // a text that begins with one gives 0.
    if (*text == '-' || *text == '+')
        negative = *text++ == '-';
    // The digits are gathered unsigned because signed overflow is undefined, while unsigned
    // arithmetic wraps. "-12ab" collects 12, stops at "a" and returns -12; "0x10" stops at "x" and
    // returns 0.
    uint64_t value = 0;
    while (*text >= '0' && *text <= '9')
        value = value * 10 + static_cast<uint64_t>(*text++ - '0');
    return static_cast<int64_t>(negative ? 0 - value : value);
}

// "%s_%s" of prefix and key, or false when it does not fit.
bool PrefixedKey(const char* prefix, const char* key, char* out, size_t size)
{
    // snprintf returns the length the whole text would need, so a result of size or more means it
    // was cut. Such a key is refused, because the cut name could belong to another entry. Prefix
    // "de" and key "Title" give "de_Title"; a null prefix gives "_Title".
    const int length = std::snprintf(out, size, "%s_%s", prefix ? prefix : "", key ? key : "");
    return length > 0 && static_cast<size_t>(length) < size;
}

} // namespace

// Both places start empty, which Open relies on to find a free one. The text of the named
// conditions stays null until it is first needed.
CConfig::CConfig()
    : m_items{nullptr, nullptr}, m_openFlags(0), m_namedConditions(nullptr), m_namedTraced(0),
      m_namedBuilding(0), m_noConditions(0)
{
}

CConfig::~CConfig()
{
    // The result of this Close is dropped, so a caller that must know whether changed files were
    // written has to call Close itself before the view goes away. Inside a destructor the call
    // runs this class's Close, not that of a derived class.
    Close(true);
    std::free(m_namedConditions);
}

// ---- Opening and closing ------------------------------------------------------

CK_RV CConfig::OpenW(uint8_t flags, const char16_t* path)
{
    // The path is converted to the ANSI code page that Open works with. A null result means the
    // conversion failed, and then Open is not called and the flags stay as they were.
    char* converted = nullptr;
    WideToMultiByte(CP_ACP, path, &converted);
    if (!converted)
        return CKR_FUNCTION_FAILED;
    const CK_RV rc = Open(flags, converted);
    std::free(converted);
    return rc;
}

CK_RV CConfig::Open(uint8_t flags, const char* path)
{
    // The flags are stored before any check, so they describe the last attempt to open, even one
    // that failed. SetString looks at them to decide whether to mirror a write.
    m_openFlags = flags;
    // Item 0 is filled first and Close releases both together, so item 1 exists only beside an
    // item 0. The read and write methods build on this when they test item 0 alone.
    const int slot = !m_items[0] ? 0 : (!m_items[1] ? 1 : -1);
    if (slot < 0)
    {
        TraceWrite("Config - No more internal objects");
        return CKR_FUNCTION_FAILED;
    }
    CConfigItem* item = config_internal::NewItemForPath(path);
    if (!item)
        return CKR_HOST_MEMORY;

    CK_RV rc = CKR_OK;
    bool loadedStatic = false;
    if (!config_internal::IsRegistryPath(path))
    {
        // A static configuration text, when there is one, stands in for the file at the global
        // path. Any other path is still opened as a file, and registry paths skip this step
        // altogether.
        size_t length = 0;
        char* text = ConfigLocationReadStatic(&length);
        if (text)
        {
            char global[kPathSize];
            if (ConfigLocationGlobalPath(global, sizeof global) == CKR_OK && path &&
                StrCompareNoCase(path, global) == 0)
            {
                // The flag is set whatever SetContent returns, so a static text that cannot be
                // loaded makes Open fail instead of falling back to the file.
                rc = item->SetContent(text, length);
                loadedStatic = true;
            }
            std::free(text);
        }
    }
    // Write access needs both the first place and non-zero flags, so the second item is opened
    // read-only whatever the caller passes.
    if (!loadedStatic)
        rc = item->Open(slot == 0 && flags != 0, path, false);
    if (rc != CKR_OK)
    {
        delete item;
        return rc;
    }
    // The view takes ownership only here, after a successful load; on the error path above the
    // item is deleted and the place stays free. The install directory is set after the item has
    // its place in the view.
    m_items[slot] = item;
    if (loadedStatic)
        SetInstallDirectory(item);
    return CKR_OK;
}

// When the local store fails to open, its place stays free and the global store becomes item 0,
// opened with flags 0 and so read-only. The result is then that of the global open, and the local
// error shows only in the trace. With neither path known nothing is opened and the result is still
// CKR_OK, so IsOpen tells more than the return value.
CK_RV CConfig::OpenLocalGlobal(uint8_t flags)
{
    Close(true);
    CK_RV rc = CKR_OK;
    char local[kPathSize];
    if (ConfigLocationLocalPath(local, sizeof local) != CKR_OK)
        local[0] = 0;
    if (local[0])
    {
        rc = Open(flags, local);
        if (rc != CKR_OK)
            TraceWrite("Config - Open %s failed", "local");
    }
    char global[kPathSize];
    if (ConfigLocationGlobalPath(global, sizeof global) != CKR_OK)
        global[0] = 0;
    // The same file is not opened twice when both locations agree. An empty local path never
    // equals a global path that is set, so the global store is still opened.
    if (global[0] && std::strcmp(global, local) != 0)
    {
        rc = Open(0, global);
        if (rc != CKR_OK)
            TraceWrite("Config - Open %s failed", "global");
    }
    return rc;
}

CK_RV CConfig::OpenHex(const char* hex)
{
    // Two digits make one byte, so "414B" is 4 digits, 2 bytes and a buffer of 3. The checks and
    // the decoding come before OpenMemory, which closes the view, so a bad text leaves the stores
    // that are open untouched.
    const size_t length = hex ? std::strlen(hex) : 0;
    if (length == 0 || length % 2)
        return CKR_FUNCTION_FAILED;
    void* bytes = std::malloc(length / 2 + 1);
    if (!bytes)
        return CKR_HOST_MEMORY;
    const int64_t count = HexDecode(hex, length, bytes, length / 2 + 1);
    CK_RV rc = CKR_FUNCTION_FAILED;
    if (count > 0)
        rc = OpenMemory(bytes, static_cast<size_t>(count));
    std::free(bytes);
    return rc;
}

CK_RV CConfig::OpenMemory(const void* bytes, size_t count)
{
    Close(true);
    CConfigItem* item = new (std::nothrow) CConfigFile();
    if (!item)
        return CKR_HOST_MEMORY;
    const CK_RV rc = item->SetContent(bytes, count);
    if (rc != CKR_OK)
    {
        delete item;
        return rc;
    }
    m_items[0] = item;
    return CKR_OK;
}

CK_RV CConfig::OpenDefault()
{
    return OpenLocalGlobal(0);
}

// Does not close first, unlike OpenLocalGlobal: the store goes to the next free place, and the
// call fails when both are taken.
CK_RV CConfig::OpenLocal(uint8_t flags, bool virtualized)
{
    char path[kPathSize];
    const CK_RV rc = ConfigLocationLocalPath(path, sizeof path);
    if (rc != CKR_OK)
    {
        TraceWrite("Config - Failed to find config file");
        return rc;
    }
    if (virtualized)
    {
        char copy[kPathSize];
        // The copy must already exist; there is no fallback to the normal local file, so a caller
        // can tell that the protected-mode copy is missing.
        if (!HelperGetVirtualizedPath(path, copy, sizeof copy, nullptr) || !HelperFileExists(copy))
            return CKR_FUNCTION_FAILED;
        std::strcpy(path, copy);
    }
    return Open(flags, path);
}

CK_RV CConfig::OpenGlobal(uint8_t flags)
{
    char path[kPathSize];
    const CK_RV rc = ConfigLocationGlobalPath(path, sizeof path);
    if (rc != CKR_OK)
    {
        TraceWrite("Config - Failed to find config file");
        return rc;
    }
    return Open(flags, path);
}

// An error in one item does not stop the loop, so the other still gets its chance to write; the
// first error is the one returned. Without release the items stay in their places, and a later
// Open finds no room if both are in use.
CK_RV CConfig::Close(bool release)
{
    CK_RV first = CKR_OK;
    for (CConfigItem*& item : m_items)
    {
        if (!item)
            continue;
        const CK_RV rc = item->Close(release);
        if (first == CKR_OK)
            first = rc;
        if (release)
        {
            // Close has to run before the delete so that its result can still be reported.
            // Clearing the pointer frees the place for Open and makes a second Close skip it.
            delete item;
            item = nullptr;
        }
    }
    return first;
}

const char* CConfig::GetPath()
{
    return m_items[0] ? m_items[0]->GetPath() : nullptr;
}

bool CConfig::IsOpen()
{
    return m_items[0] != nullptr;
}

uint8_t CConfig::GetOpenFlags()
{
    return m_openFlags;
}

void CConfig::SetNoConditions()
{
    m_noConditions = 1;
}

// ---- Enumerations ---------------------------------------------------------------

CK_RV CConfig::EnumAll(bool which, char* section, size_t sectionSize, char* key, size_t keySize,
                       uint32_t* index)
{
    CConfigItem* item = GetItem(which);
    if (!item)
    {
        // Without an item nothing else would clear the caller's buffers, so both are emptied here;
        // the index is left as it was.
        Empty(section, sectionSize);
        Empty(key, keySize);
        return CKR_FUNCTION_FAILED;
    }
    return item->EnumAll(section, sectionSize, key, keySize, index);
}

bool CConfig::GetIndexedEntry(const char* section, uint32_t n, char* out, size_t size)
{
    Empty(out, size);
    // The limit keeps the number to two digits, which with the terminator fit the 4-byte key.
    // Numbers carry no leading zero: 7 looks up "7", not "07".
    if (n >= 100)
        return false;
    char key[4];
    std::snprintf(key, sizeof key, "%u", n);
    return GetString(section, key, out, size, false) == CKR_OK && out && out[0];
}

CK_RV CConfig::EnumEntries(bool which, const char* section, char* key, size_t keySize, uint32_t* index)
{
    CConfigItem* item = GetItem(which);
    if (!item)
    {
        Empty(key, keySize);
        return CKR_FUNCTION_FAILED;
    }
    return item->EnumEntries(section, key, keySize, index);
}

CK_RV CConfig::EnumDataNames(bool which, char* name, size_t size, uint32_t* index)
{
    CConfigItem* item = GetItem(which);
    if (!item)
    {
        Empty(name, size);
        return CKR_FUNCTION_FAILED;
    }
    return item->EnumDataNames(name, size, index);
}

bool CConfig::IsValue(const char* section, const char* key, const char* text)
{
    // The buffer has the full value size so that a long value is compared whole. If it cannot be
    // allocated the answer is false, the same as for a value that was not found.
    Scratch value(CONFIG_VALUE_SIZE);
    if (!value || GetString(section, key, value.get(), CONFIG_VALUE_SIZE, false) != CKR_OK)
        return false;
    return text ? std::strcmp(value.get(), text) == 0 : value.get()[0] != 0;
}

bool CConfig::HasSection(const char* section)
{
    return (m_items[0] && m_items[0]->HasSection(section)) || (m_items[1] && m_items[1]->HasSection(section));
}

// ---- Reads ------------------------------------------------------------------------

CK_RV CConfig::GetDataFrom(bool which, const char* name, uint8_t** bytes, size_t* count)
{
    CConfigItem* item = GetItem(which);
    if (!item)
    {
        if (bytes)
            *bytes = nullptr;
        if (count)
            *count = 0;
        return CKR_FUNCTION_FAILED;
    }
    return item->GetData(name, bytes, count);
}

CK_RV CConfig::GetBoolFrom(bool which, const char* section, const char* key, bool* out)
{
    // Any number but 0 counts as true. Words have no leading digits, so a stored "true" reads as 0
    // and gives false with CKR_OK.
    int64_t value = 0;
    const CK_RV rc = GetIntFrom(which, section, key, &value);
    if (rc == CKR_OK && out)
        *out = value != 0;
    return rc;
}

CK_RV CConfig::GetIntFrom(bool which, const char* section, const char* key, int64_t* out)
{
    // The small buffer holds 15 characters. Because ParseDecimal reads no hex, "0x10" gives 0
    // here, while GetInt goes through StrToInt.
    char text[16];
    const CK_RV rc = GetValueFrom(which, section, key, text, sizeof text, false);
    if (rc == CKR_OK && out)
        *out = ParseDecimal(text);
    return rc;
}

CK_RV CConfig::GetStringWFrom(bool which, const char* section, const char* key, char16_t* out, size_t count)
{
    EmptyWide(out, count);
    if (!out || count == 0)
        return CKR_ARGUMENTS_BAD;
    const size_t room = Utf8RoomFor(count);
    Scratch text(room);
    if (!text)
        return CKR_HOST_MEMORY;
    const CK_RV rc = GetValueFrom(which, section, key, text.get(), room, false);
    if (rc == CKR_OK)
        Utf8ToWideCut(text.get(), out, count);
    return rc;
}

CK_RV CConfig::GetValueFrom(bool which, const char* section, const char* key, char* out, size_t size,
                            bool toAnsi)
{
    Empty(out, size);
    // The missing item is tested before the arguments, so a view without that store reports
    // CKR_FUNCTION_FAILED even for a null buffer.
    CConfigItem* item = GetItem(which);
    if (!item)
        return CKR_FUNCTION_FAILED;
    if (!out || size == 0)
        return CKR_ARGUMENTS_BAD;
    const CK_RV rc = item->GetValue(section, key, out, size, toAnsi);
    // The alternative is chosen inside the caller's buffer, so the whole conditional text has to
    // fit there first, not just the part that is finally returned.
    if (rc == CKR_OK && !m_noConditions)
        ResolveConditional(out, size);
    // Recorded after failed reads too, so keys that were asked for but not found are passed on as
    // well.
    RecordReference(section, key);
    return rc;
}

CK_RV CConfig::GetData(const char* name, uint8_t** bytes, size_t* count)
{
    CK_RV rc = GetDataFrom(true, name, bytes, count);
    // Item 1 is asked only when it exists; otherwise the error of item 0 is kept.
    if (rc != CKR_OK && m_items[1])
        rc = GetDataFrom(false, name, bytes, count);
    return rc;
}

CK_RV CConfig::GetStringWLang(const char* section, const char* key, const char* prefix, char16_t* out,
                              size_t count)
{
    char prefixed[CONFIG_NAME_MAX + 1];
    if (PrefixedKey(prefix, key, prefixed, sizeof prefixed) &&
        GetStringW(section, prefixed, out, count) == CKR_OK)
        return CKR_OK;
    return GetStringW(section, key, out, count);
}

// Each GetString call searches both items before the next key is tried, so a prefixed key in the
// global store wins over the plain key in the local one. A prefixed name too long for the buffer
// is skipped and the plain key is read.
CK_RV CConfig::GetStringLang(const char* section, const char* key, const char* prefix, char* out, size_t size,
                             bool toAnsi)
{
    char prefixed[CONFIG_NAME_MAX + 1];
    if (PrefixedKey(prefix, key, prefixed, sizeof prefixed) &&
        GetString(section, prefixed, out, size, toAnsi) == CKR_OK)
        return CKR_OK;
    return GetString(section, key, out, size, toAnsi);
}

CK_RV CConfig::GetBool(const char* section, const char* key, bool* out)
{
    int64_t value = 0;
    const CK_RV rc = GetInt(section, key, &value);
    if (rc == CKR_OK && out)
        *out = value != 0;
    return rc;
}

CK_RV CConfig::GetUInt(const char* section, const char* key, uint64_t* out)
{
    char text[kNumberSize];
    const CK_RV rc = GetString(section, key, text, sizeof text, false);
    // The cast keeps the low 32 bits and the wider output is filled with zeros, so a parsed -1
    // arrives as 4294967295. GetInt stores the same number with its sign.
    if (rc == CKR_OK && out)
        *out = static_cast<uint32_t>(StrToInt(text));
    return rc;
}

CK_RV CConfig::GetInt(const char* section, const char* key, int64_t* out)
{
    char text[kNumberSize];
    const CK_RV rc = GetString(section, key, text, sizeof text, false);
    if (rc == CKR_OK && out)
        *out = StrToInt(text);
    return rc;
}

CK_RV CConfig::GetStringW(const char* section, const char* key, char16_t* out, size_t count)
{
    EmptyWide(out, count);
    if (!out || count == 0)
        return CKR_ARGUMENTS_BAD;
    // The value is read as UTF-8 into a buffer sized for count units and then converted. A longer
    // text is cut to fit, and the result is still CKR_OK.
    const size_t room = Utf8RoomFor(count);
    Scratch text(room);
    if (!text)
        return CKR_HOST_MEMORY;
    const CK_RV rc = GetString(section, key, text.get(), room, false);
    if (rc == CKR_OK)
        Utf8ToWideCut(text.get(), out, count);
    return rc;
}

CK_RV CConfig::ReadString(const char* section, const char* key, char* out, size_t size, bool toAnsi)
{
    return GetString(section, key, out, size, toAnsi);
}

CK_RV CConfig::GetString(const char* section, const char* key, char* out, size_t size, bool toAnsi)
{
    CK_RV rc = GetValueFrom(true, section, key, out, size, toAnsi);
    // Any error of item 0 leads to item 1, not just a missing key. An empty value read with CKR_OK
    // ends the search, so an empty local entry hides the global one.
    if (rc != CKR_OK && m_items[1])
        rc = GetValueFrom(false, section, key, out, size, toAnsi);
    return rc;
}

CK_RV CConfig::GetContentHex(char** out)
{
    if (!out)
        return CKR_FUNCTION_FAILED;
    *out = nullptr;
    // The first call, with a null buffer, asks for the length alone; the second fills the block.
    size_t length = 0;
    if (!m_items[0] || m_items[0]->GetContent(nullptr, &length) != CKR_OK)
        return CKR_FUNCTION_FAILED;
    // malloc may return null for a size of 0, which would look like a lack of memory, so an empty
    // content asks for 1 byte.
    void* bytes = std::malloc(length ? length : 1);
    if (!bytes)
        return CKR_FUNCTION_FAILED;
    CK_RV rc = m_items[0]->GetContent(bytes, &length);
    if (rc == CKR_OK)
    {
        *out = HexFromBytes(bytes, length);
        if (!*out)
            rc = CKR_FUNCTION_FAILED;
    }
    else
        rc = CKR_FUNCTION_FAILED;
    std::free(bytes);
    return rc;
}

CK_RV CConfig::GetContent(void* buffer, size_t* size)
{
    if (!m_items[0])
        return CKR_FUNCTION_FAILED;
    return m_items[0]->GetContent(buffer, size);
}

CK_RV CConfig::GetIntVersioned(const char* section, const char* key, int64_t* out)
{
    char text[17];
    const CK_RV rc = GetStringVersioned(section, key, text, sizeof text);
    if (rc == CKR_OK && out)
        *out = StrToInt(text);
    return rc;
}

CK_RV CConfig::GetStringWVersioned(const char* section, const char* key, char16_t* out, size_t count)
{
    EmptyWide(out, count);
    if (!out || count == 0)
        return CKR_ARGUMENTS_BAD;
    const size_t room = Utf8RoomFor(count);
    Scratch text(room);
    if (!text)
        return CKR_HOST_MEMORY;
    const CK_RV rc = GetStringVersioned(section, key, text.get(), room);
    if (rc == CKR_OK)
        Utf8ToWideCut(text.get(), out, count);
    return rc;
}

// A versioned key found in either item wins over the plain key, even when the plain key is in item
// 0 and the versioned one in item 1. The plain key is read directly when the system version is
// unknown (major 0) or the name with its suffix does not fit.
CK_RV CConfig::GetStringVersioned(const char* section, const char* key, char* out, size_t size)
{
    uint32_t major = 0;
    uint32_t minor = 0;
    ConfigGetOsVersion(&major, &minor);
    if (major && key)
    {
        char versioned[kVersionedKeyMax];
        // The suffix is the major number followed by one digit of the minor: 6.1 gives 6 * 10 + 1,
        // so "_v61", and 10.0 gives "_v100".
        const int length =
            std::snprintf(versioned, sizeof versioned, "%s_v%u", key, (major % 100) * 10 + minor % 10);
        if (length > 0 && static_cast<size_t>(length) < sizeof versioned &&
            GetString(section, versioned, out, size, false) == CKR_OK)
            return CKR_OK;
    }
    return GetString(section, key, out, size, false);
}

// ---- Writes -------------------------------------------------------------------------

CK_RV CConfig::SetData(const char* name, const void* bytes, size_t count)
{
    if (!m_items[0])
        return CKR_FUNCTION_FAILED;
    return m_items[0]->SetData(name, bytes, count);
}

CK_RV CConfig::SetUInt(const char* section, const char* key, uint32_t number)
{
    // The longest number, 4294967295, takes 10 characters and a terminator; SetInt needs 11 and a
    // terminator for -2147483648.
    char text[16];
    std::snprintf(text, sizeof text, "%u", number);
    return SetString(section, key, text, false);
}

CK_RV CConfig::SetInt(const char* section, const char* key, int32_t number)
{
    char text[16];
    std::snprintf(text, sizeof text, "%d", number);
    return SetString(section, key, text, false);
}

CK_RV CConfig::SetStringW(const char* section, const char* key, const char16_t* value)
{
    char* converted = nullptr;
    // Null and empty texts are not converted and are both written as "". A null result after a
    // conversion therefore always means failure, and the old value is kept.
    if (value && *value)
    {
        WideToMultiByte(CP_UTF8, value, &converted);
        if (!converted)
            return CKR_HOST_MEMORY;
    }
    const CK_RV rc = SetString(section, key, converted ? converted : "", false);
    std::free(converted);
    return rc;
}

CK_RV CConfig::WriteString(const char* section, const char* key, const char* value, bool fromAnsi)
{
    return SetString(section, key, value, fromAnsi);
}

// The stored text (conditions unresolved) of item 0, else item 1, equals
// value.  A key that is missing from both never equals anything, so that an
// empty value is still written.
bool CConfig::StoredValueEquals(const char* section, const char* key, const char* value)
{
    // The items are asked directly, not through GetValueFrom, so a stored "a|prog1||b" is compared
    // as written and not as the "a" it may resolve to. Without memory the answer is false, which
    // leads to a write rather than a lost value.
    Scratch stored(CONFIG_VALUE_SIZE);
    if (!stored)
        return false;
    // The first item that holds the key decides. With "a" in item 0 and "b" in item 1, writing "b"
    // finds "a", differs and is carried out, so the local value really changes.
    for (CConfigItem* item : m_items)
        if (item && item->GetValue(section, key, stored.get(), CONFIG_VALUE_SIZE, false) == CKR_OK)
            return std::strcmp(stored.get(), value) == 0;
    return false;
}

CK_RV CConfig::SetProtectedString(const char* section, const char* key, const char* value, bool fromAnsi)
{
    if (!m_items[0])
        return CKR_FUNCTION_FAILED;
    // The file is narrowed before the value is handed over, and this happens even when SetString
    // then finds the value unchanged and writes nothing.
    m_items[0]->NarrowToOwner();
    return SetString(section, key, value, fromAnsi);
}

CK_RV CConfig::SetString(const char* section, const char* key, const char* value, bool fromAnsi)
{
    if (!m_items[0])
        return CKR_FUNCTION_FAILED;
    if (!value)
        value = "";
    // An equal value ends the call before the mirror step too. A value that only item 1 holds is
    // not copied into item 0, so a later change of the global value still shows through.
    if (StoredValueEquals(section, key, value))
        return CKR_OK;
    const CK_RV rc = m_items[0]->SetValue(section, key, value, fromAnsi);
    // The mirror write does not depend on rc, and its outcome does not change what the caller gets
    // back.
    if (m_openFlags != 0)
        MirrorWrite(m_items[0], section, key, value, fromAnsi);
    return rc;
}

CK_RV CConfig::AddEntryW(const char* section, const char* key, const char16_t* value)
{
    char* converted = nullptr;
    if (value && *value)
    {
        WideToMultiByte(CP_UTF8, value, &converted);
        if (!converted)
            return CKR_HOST_MEMORY;
    }
    const CK_RV rc = AddEntry(section, key, converted ? converted : "");
    std::free(converted);
    return rc;
}

// Goes straight to the item, without the comparison and the mirror write of SetString.
CK_RV CConfig::AddEntry(const char* section, const char* key, const char* value)
{
    if (!m_items[0])
        return CKR_FUNCTION_FAILED;
    return m_items[0]->AddEntry(section, key, value);
}

CK_RV CConfig::DeleteData(const char* name)
{
    if (!m_items[0])
        return CKR_FUNCTION_FAILED;
    return m_items[0]->DeleteData(name);
}

CK_RV CConfig::Save()
{
    // Section names are upgraded before the sort, so the order is built from the new names. The
    // result of Flush is not passed on; a caller that needs it calls Flush itself.
    Flush();
    if (!m_items[0])
        return CKR_FUNCTION_FAILED;
    return m_items[0]->SortSections();
}

bool CConfig::AlwaysTrue()
{
    return true;
}

CK_RV CConfig::Flush()
{
    CK_RV first = CKR_OK;
    // Both items are upgraded even when the first reports an error, and the first error is
    // returned. A view with no items gives CKR_OK.
    for (CConfigItem* item : m_items)
        if (item)
        {
            const CK_RV rc = item->UpgradeSections(true);
            if (first == CKR_OK)
                first = rc;
        }
    return first;
}
