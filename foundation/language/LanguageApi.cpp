/*
 * Looks up texts by id or name and enumerates and selects languages, all over one shared state
 * with a working copy of the language table. A lookup by id tries the dynamic strings of the
 * configuration, then the string table of the current language, then the English one.
 * LanguageTableInit prepares the state and is called at the start of these paths. The W exports do
 * the work on UTF-16 text and the A exports convert around them. LanguageHasStrings and
 * LanguageReportMissing borrow the current id and the fallback flag for their probes and put them
 * back.
 */
#include "foundation/language/LanguageApi.h"

#include "foundation/config/CConfig.h"
#include "foundation/config/CSettingsReader.h"
#include "foundation/helper/CodePage.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/language/Language.h"
#include "foundation/language/LanguageSettingRows.h"
#include "foundation/language/StringTable.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/CCritical.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// The table as compiled in; the working copy below gets its hidden flags and
// display names from [Language] Allowed.
const LanguageEntry kLanguageTable[LANGUAGE_TABLE_ROWS] = {
    {1030, "DK", "Dansk", 0},
    {1031, "DE", "Deutsch", 0},
    {1033, "EN", "English", 0},
    {1035, "FI", "Suomi", 0},
    {1035, "FI", "Suomen", 0},
    {1036, "FR", "Français", 0},
    {2068, "NO", "Norsk", 0},
    {1045, "PL", "Polski", 0},
    {2070, "PT", "Português", 0},
    {1053, "SE", "Svenska", 0},
    {1050, "SE", "Svenska (TOLBRA)", 0},
    {1055, "TR", "Türkçe", 0},
    {LANGUAGE_BLIND, "..", "Blind", 0},
    {0, "", "", 0},
};

// Longest text a lookup copies out; string resources are at most this long.
constexpr size_t kMaxText = 65536;

// What the functions below share. The atomics can each be read without a lock, while the table and
// the allowed list are plain data written during set-up and reset.
struct LanguageState
{
    // Working copy of kLanguageTable: set-up changes the hidden flags and names, while ids and
    // codes stay.
    LanguageEntry table[LANGUAGE_TABLE_ROWS];
    // 0 until LanguageTableInit makes English current.
    std::atomic<uint16_t> currentId{0};
    // Kept beside the id because an id can have two rows: 1035 stands for both "Suomi" and
    // "Suomen". It also supplies the code prefix of dynamic strings.
    std::atomic<size_t> currentRow{0};
    // Lets a lookup end in the English table. The probes turn it off, since only a language's own
    // texts count there.
    std::atomic<bool> fallback{true};
    // Switches on the trace report of LanguageReportMissing.
    std::atomic<bool> check{false};
    // True as soon as one caller has taken on the set-up, not only when the set-up is finished.
    std::atomic<bool> setupDone{false};
    // The configured list of languages; empty means no restriction.
    char allowed[256] = {};
    // Kept open for the life of the process while dynamic strings are on;
    // guarded by dynamicLock.
    CConfig* dynamic = nullptr;
    // Covers both the pointer and the reads through it, so that a reset cannot delete the
    // configuration during a lookup.
    CCritical dynamicLock;

    LanguageState() { std::memcpy(table, kLanguageTable, sizeof table); }
};

// Built at the first call, so it is ready whatever the order in which static objects are
// constructed.
LanguageState& State()
{
    static LanguageState state;
    return state;
}

// Folds A to Z only; other letters, such as the "ç" of "Türkçe", have to match exactly.
char16_t FoldAscii(char16_t c)
{
    return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
}

size_t WideLength(const char16_t* text)
{
    size_t n = 0;
    while (text[n])
        ++n;
    return n;
}

bool EqualsNoCaseAscii(const char* a, const char* b)
{
    for (; *a && *b; ++a, ++b)
    {
        const char x = (*a >= 'A' && *a <= 'Z') ? static_cast<char>(*a + 32) : *a;
        const char y = (*b >= 'A' && *b <= 'Z') ? static_cast<char>(*b + 32) : *b;
        if (x != y)
            return false;
    }
    // At least one text has ended here, and they are equal only if both have: "Svenska" does not
    // equal "Svenska (TOLBRA)".
    return *a == *b;
}

// The length of a prefix of at most max units that does not end between
// the two halves of a surrogate pair.
size_t WideCut(const char16_t* text, size_t length, size_t max)
{
    if (length <= max)
        return length;
    // A high surrogate as the last unit kept would lose its partner, so it is dropped as well: one
    // letter followed by a surrogate pair, cut at 2, gives 1.
    if (max > 0 && text[max - 1] >= 0xD800 && text[max - 1] <= 0xDBFF)
        --max;
    return max;
}

// The same for UTF-8: never ends inside a multi-byte character.
size_t Utf8Cut(const char* text, size_t length, size_t max)
{
    if (length <= max)
        return length;
    // text[max] is the first byte to be dropped. If it is a continuation byte, the cut lies inside
    // a character and moves back to its lead byte: "Français" cut at 5 would split the "ç" and is
    // cut at 4, which leaves "Fran".
    while (max > 0 && (static_cast<unsigned char>(text[max]) & 0xC0) == 0x80)
        --max;
    return max;
}

// Copies an ANSI text as wide text into buffer, at most size - 1 units.
void AnsiToWideBuffer(const char* text, char16_t* buffer, size_t size)
{
    // The conversion delivers its own block, which is freed here after copying. If it delivers
    // none, the buffer stays empty.
    if (!buffer || size == 0)
        return;
    buffer[0] = 0;
    char16_t* wide = nullptr;
    const int64_t n = MultiByteToWide(CP_ACP, text, &wide);
    if (wide)
    {
        const size_t count = WideCut(wide, static_cast<size_t>(n), size - 1);
        std::memcpy(buffer, wide, count * sizeof(char16_t));
        buffer[count] = 0;
        std::free(wide);
    }
}

// The wide text in the ANSI code page as a std::string ("" on failure).
std::string WideToAnsi(const char16_t* text)
{
    char* ansi = nullptr;
    const int64_t n = WideToMultiByte(CP_ACP, text, &ansi);
    std::string result;
    if (ansi)
    {
        result.assign(ansi, static_cast<size_t>(n));
        std::free(ansi);
    }
    return result;
}

// Looks an id up in the string tables of one language: at most size - 1
// units, trailing blanks removed while more than 2 characters remain.  The
// length of the text (0: none).
size_t LookupResource(uint16_t language, uintptr_t id, char16_t* buffer, size_t size)
{
    // The Swedish variant's texts lie in the tables of 1050.
    if ((language & 0x3FF) == 0x1A)
        language = LANGUAGE_SWEDISH_TOLBRA;
    size_t length = 0;
    const char16_t* text = StringTableFind(language, id, &length);
    if (!text)
        return 0;
    // The size must be at least 1, or size - 1 would wrap; the callers check this.
    size_t count = WideCut(text, length, size - 1);
    std::memcpy(buffer, text, count * sizeof(char16_t));
    // "OK  " becomes "OK", while a text of just two blanks stays as it is.
    while (count > 2 && buffer[count - 1] == u' ')
        --count;
    buffer[count] = 0;
    return count;
}

// The first row of a language id, or null.
const LanguageEntry* RowOf(uint16_t language)
{
    // The row with id 0 ends the table. For 1035 the result is the "Suomi" row. It points into the
    // working copy, so the name may be a configured display name.
    LanguageState& state = State();
    for (size_t i = 0; i < LANGUAGE_TABLE_ROWS && state.table[i].id; ++i)
        if (state.table[i].id == language)
            return &state.table[i];
    return nullptr;
}

// Runs with dynamicLock held. The allowed list and the check switch are stored even when dynamic
// strings are off, because the rest of the set-up needs them.
void ReadDynamicSettings(LanguageState& state)
{
    CConfig* config = new (std::nothrow) CConfig;
    if (!config)
    {
        TraceWrite("Language - Dynamic strings disabled");
        return;
    }
    bool enabled = false;
    if (config->OpenGlobal(0) == CKR_OK)
    {
        const CSettingsReader settings(config);
        settings.Text(language_settings::kAllowed, state.allowed, sizeof state.allowed);
        state.check = settings.Switch(language_settings::kCheck);
        enabled = settings.Switch(language_settings::kDynamicStrings);
    }
    if (!enabled)
    {
        delete config;
        TraceWrite("Language - Dynamic strings disabled");
        return;
    }
    // Ownership passes to the state, and LanguageTableReset deletes it.
    state.dynamic = config;
    TraceWrite("Language - Dynamic strings active");
}

// [Language] Allowed: only the listed languages are enumerated, each
// optionally shown under a display name ("Svenska:Swedish").
void ApplyAllowedList(LanguageState& state)
{
    if (!state.allowed[0])
        return;
    // Hides all rows first, so that only the languages found in the list come back.
    for (LanguageEntry& row : state.table)
        row.hidden = 1;
    const char* field = state.allowed;
    while (true)
    {
        const char* end = std::strchr(field, ';');
        const size_t fieldLength = end ? static_cast<size_t>(end - field) : std::strlen(field);
        std::string text(field, fieldLength < 63 ? fieldLength : 63);
        // "Svenska:Swedish" splits into the name "Svenska" and the display name "Swedish"; without
        // a colon the whole field is the name.
        const size_t colon = text.find(':');
        std::string name = text.substr(0, colon);
        std::string display = colon == std::string::npos ? std::string() : text.substr(colon + 1);
        if (name.size() > 63)
            name.resize(63);
        for (LanguageEntry& row : state.table)
        {
            if (EqualsNoCaseAscii(row.name, name.c_str()))
            {
                row.hidden = 0;
                // A display name too long for the row is ignored, and the language stays visible
                // under its own name. A replaced name is also the one SetLanguageByName compares
                // with from then on.
                if (!display.empty() && display.size() < sizeof row.name)
                    std::memcpy(row.name, display.c_str(), display.size() + 1);
                // Only the first row of that name is shown; another row needs its own entry in the
                // list.
                break;
            }
        }
        if (!end)
            break;
        field = end + 1;
    }
}

// Reads two units from each side without looking for an end, so both must have at least two.
bool MatchesCode(const char16_t* letters, const char* code)
{
    return FoldAscii(letters[0]) == FoldAscii(static_cast<char16_t>(code[0])) &&
           FoldAscii(letters[1]) == FoldAscii(static_cast<char16_t>(code[1]));
}

// Row and id change together here, so that the code prefix of dynamic strings and the string
// tables belong to the same language. The row must be a valid table index.
void SelectRow(size_t row)
{
    LanguageState& state = State();
    state.currentRow = row;
    state.currentId = state.table[row].id;
}

// Compares with the table names in order. The hidden flag is not looked at: hiding a language
// takes it out of the enumeration but not out of the selection.
bool SetLanguageByName(const char16_t* text)
{
    LanguageState& state = State();
    for (size_t i = 0; i < LANGUAGE_TABLE_ROWS && state.table[i].id; ++i)
    {
        char16_t name[64];
        AnsiToWideBuffer(state.table[i].name, name, 64);
        size_t k = 0;
        while (text[k] && name[k] && FoldAscii(text[k]) == FoldAscii(name[k]))
            ++k;
        // Both texts must end at the same place, so that "Svenska" does not stop at "Svenska
        // (TOLBRA)" or the other way round.
        if (text[k] == 0 && name[k] == 0)
        {
            SelectRow(i);
            return true;
        }
    }
    return false;
}

bool SetLanguageByLocale(const char16_t* text)
{
    // Only the form "sv-SE" is accepted, which also guarantees the two letters that MatchesCode
    // reads on each side of the hyphen.
    if (WideLength(text) != 5 || text[2] != u'-')
        return false;
    LanguageState& state = State();
    // The first matching row that has strings wins. For "en-US" no code is "US", so the language
    // letters find the English row; "da-DK" is found by its region.
    for (size_t i = 0; i < LANGUAGE_TABLE_ROWS && state.table[i].id; ++i)
    {
        const LanguageEntry& row = state.table[i];
        // The region letters decide for a row whose code they name, so that
        // sv-FI selects Suomi; otherwise the language letters may.
        const bool region = MatchesCode(text + 3, row.code);
        if (region || MatchesCode(text, row.code))
        {
            // A matching language without texts is passed over, and the search goes on with the
            // next row.
            if (LanguageHasStrings(row.id))
            {
                SelectRow(i);
                return true;
            }
        }
    }
    return false;
}

// Undoes the escapes of a dynamic string in place.
void Unescape(char16_t* text)
{
    // Writing in place works because out never gets ahead of in: an escape shrinks from two units
    // to one.
    char16_t* out = text;
    for (const char16_t* in = text; *in; ++in)
    {
        if (*in == u'\\')
        {
            const char16_t next = in[1];
            const char16_t plain = next == u'\\'  ? u'\\'
                                   : next == u'r' ? u'\r'
                                   : next == u'n' ? u'\n'
                                   : next == u't' ? u'\t'
                                                  : 0;
            // An unknown escape and a backslash at the very end give 0 here and are copied
            // unchanged.
            if (plain)
            {
                *out++ = plain;
                // Skips the second character of the escape, so that an escaped backslash followed
                // by "n" yields a backslash and an "n" and not a line feed.
                ++in;
                continue;
            }
        }
        *out++ = *in;
    }
    *out = 0;
}

} // namespace

void LanguageTableInit()
{
    LanguageState& state = State();
    if (state.setupDone)
        return;
    LanguageInstallHooks();
    // Done before the configuration is needed, so that lookups have a language even while the
    // product identity is unknown.
    if (const LanguageEntry* english = RowOf(LANGUAGE_ENGLISH))
    {
        state.currentRow = static_cast<size_t>(english - state.table);
        state.currentId = LANGUAGE_ENGLISH;
    }
    // Until the product identity is known the configuration cannot be
    // found; the set-up is tried again at the next call.
    const char* prefix = ProductIdentityPrefix();
    if (!prefix || !prefix[0])
        return;
    // One caller alone goes on. The flag is raised before the work because the report below looks
    // strings up, which leads back into this function; the test at the top then ends that inner
    // call.
    if (state.setupDone.exchange(true))
        return;
    if (state.dynamicLock.Lock() == CKR_OK)
    {
        if (!state.dynamic)
            ReadDynamicSettings(state);
        state.dynamicLock.Unlock();
    }
    // The order matters: both steps use what ReadDynamicSettings stored, and the report comes
    // before the allowed list can rename rows, so it shows the names as compiled in.
    LanguageReportMissing();
    ApplyAllowedList(state);
}

// Probes one known id through the normal lookup, with the language made current for the moment.
// Without turning the fallback off, the English text would make every language look present. Other
// lookups read the same two fields, so both are put back before returning. The blind language
// gives false, because its lookups are always empty.
bool LanguageHasStrings(uint16_t language)
{
    LanguageState& state = State();
    const uint16_t saved = state.currentId;
    const bool fallback = state.fallback;
    state.currentId = language;
    state.fallback = false;
    char16_t text[64];
    GetStringByIdW(LANGUAGE_PRESENCE_ID, text, 64);
    state.currentId = saved;
    state.fallback = fallback;
    return text[0] != 0;
}

bool LanguageGetDynamicString(const char16_t* name, char16_t* buffer, size_t size)
{
    if (!buffer || size == 0)
        return false;
    buffer[0] = 0;
    if (!name)
        return false;
    LanguageTableInit();
    LanguageState& state = State();
    // Held over the whole read, because LanguageTableReset deletes the configuration under the
    // same lock.
    if (state.dynamicLock.Lock() != CKR_OK)
        return false;
    bool found = false;
    if (state.dynamic)
    {
        const std::string key = WideToAnsi(name);
        const char* code = state.table[state.currentRow].code;
        // Code, "_", key and terminator have to stay below 64: with a two-letter code, keys of up
        // to 59 bytes get the coded form, and longer ones are only looked up plain.
        if (!key.empty() && std::strlen(code) + key.size() + 2 < 64)
        {
            // The entry for one language goes first: with code "SE" and key "1000", "SE_1000" is
            // tried, and then "1000", which serves whichever language is current.
            const std::string coded = std::string(code) + "_" + key;
            found = state.dynamic->GetStringW(language_settings::kDynamicStringsSection, coded.c_str(),
                                              buffer, size) == CKR_OK;
        }
        if (!found && !key.empty())
            found = state.dynamic->GetStringW(language_settings::kDynamicStringsSection, key.c_str(), buffer,
                                              size) == CKR_OK;
        // Escapes are undone only in a text that was found; otherwise the buffer is emptied, so
        // that callers can go by its first unit.
        if (found)
            Unescape(buffer);
        else
            buffer[0] = 0;
    }
    state.dynamicLock.Unlock();
    return found;
}

bool LanguageGetDynamicStringById(uintptr_t id, char16_t* buffer, size_t size)
{
    if (!buffer || size == 0)
        return false;
    buffer[0] = 0;
    // The name is the id as four digits; a larger id would wrap onto the
    // name of a smaller one, so it has no dynamic string.
    if (id > 9999)
        return false;
    // Leading zeros are kept: id 1 gives "0001" and id 2099 gives "2099".
    const char16_t name[5] = {
        static_cast<char16_t>(u'0' + id / 1000), static_cast<char16_t>(u'0' + id / 100 % 10),
        static_cast<char16_t>(u'0' + id / 10 % 10), static_cast<char16_t>(u'0' + id % 10), 0};
    return LanguageGetDynamicString(name, buffer, size);
}

void LanguageReportMissing()
{
    LanguageState& state = State();
    if (!state.check)
        return;
    const uint16_t saved = state.currentId;
    // With the fallback off, an empty result means that the language itself lacks the text.
    state.fallback = false;
    std::vector<char16_t> text(1024);
    std::vector<char16_t> english(1024);
    for (uintptr_t id = 1000; id <= 2999; ++id)
    {
        std::string missing;
        bool some = false;
        // The rows up to the blind language are checked; that one has no texts by design.
        for (size_t i = 0;
             i < LANGUAGE_TABLE_ROWS && state.table[i].id && state.table[i].id != LANGUAGE_BLIND; ++i)
        {
            state.currentId = state.table[i].id;
            GetStringByIdW(id, text.data(), text.size());
            if (text[0])
                some = true;
            else
                missing += (missing.empty() ? "" : ", ") + std::string(state.table[i].name);
        }
        // An id without a text in any language counts as unused and is passed over, as is one that
        // no language lacks. What remains are ids translated only in part.
        if (!some || missing.empty())
            continue;
        state.currentId = LANGUAGE_ENGLISH;
        GetStringByIdW(id, english.data(), english.size());
        std::u16string shown;
        // Line feeds are written as an escape, so that the text stays on one trace line.
        for (const char16_t* c = english.data(); *c; ++c)
        {
            if (*c == u'%')
                shown += u"%%";
            else if (*c == u'\n')
                shown += u"\\n";
            else
                shown += *c;
        }
        TraceWrite("Language - Missing %d \"%S\" - %s", static_cast<int>(id), shown.c_str(), missing.c_str());
    }
    state.fallback = true;
    state.currentId = saved;
}

// Gives a row of the working copy, hidden or not, and null past the end. The pointer stays valid,
// but set-up and reset change what it shows.
const LanguageEntry* LanguageTableRow(size_t row)
{
    return row < LANGUAGE_TABLE_ROWS ? &State().table[row] : nullptr;
}

// Tells rows with the same id apart, which GetLanguageID cannot.
size_t LanguageCurrentRow()
{
    return State().currentRow;
}

// Returns to the state before the first set-up, including the original names and hidden flags.
void LanguageTableReset()
{
    LanguageState& state = State();
    if (state.dynamicLock.Lock() == CKR_OK)
    {
        delete state.dynamic;
        state.dynamic = nullptr;
        state.dynamicLock.Unlock();
    }
    std::memcpy(state.table, kLanguageTable, sizeof state.table);
    state.allowed[0] = 0;
    state.check = false;
    state.fallback = true;
    state.currentId = 0;
    state.currentRow = 0;
    // Once this is false, the next LanguageTableInit reads the configuration again and fills the
    // fields cleared above.
    state.setupDone = false;
}

namespace
{

// One guard per export: an exception is traced and gives the fallback.
template <typename Body> bool LanguageGuard(bool fallback, Body body)
{
    // The strings and vectors used in the bodies can throw, and an exception must not leave an
    // extern "C" function.
    try
    {
        return body();
    }
    catch (...)
    {
        TraceWrite("Language - Exception");
        return fallback;
    }
}

// The same for the text exports: an exception leaves an empty text.
template <typename Char, typename Body> Char* LanguageTextGuard(Char* buffer, size_t size, Body body)
{
    try
    {
        return body();
    }
    catch (...)
    {
        TraceWrite("Language - Exception");
        if (buffer && size)
            buffer[0] = 0;
        return buffer;
    }
}

} // namespace

// ---- Exported functions -------------------------------------------------------

extern "C"
{

    // Reports the Swedish variant as plain Swedish, so callers see one id for both. It does not
    // start the set-up, so it returns 0 until another call has done so.
    UVN_EXPORT uint16_t GetLanguageID()
    {
        const uint16_t id = State().currentId;
        return id == LANGUAGE_SWEDISH_TOLBRA ? LANGUAGE_SWEDISH : id;
    }

    // The index is the table row to look at next, not the number of languages delivered so far.
    // Hidden rows and languages without strings are stepped over within one call, so it can grow
    // by more than one. The blind language or the empty last row ends the list.
    UVN_EXPORT bool EnumLanguageW(char16_t* buffer, size_t size, size_t* index)
    {
        return LanguageGuard(false,
                             [&]() -> bool
                             {
                                 if (buffer && size)
                                     buffer[0] = 0;
                                 if (!index)
                                     return false;
                                 LanguageTableInit();
                                 LanguageState& state = State();
                                 while (true)
                                 {
                                     size_t row = *index;
                                     while (row < LANGUAGE_TABLE_ROWS && state.table[row].hidden)
                                         ++row;
                                     *index = row + 1;
                                     if (row >= LANGUAGE_TABLE_ROWS || state.table[row].id == 0 ||
                                         state.table[row].id == LANGUAGE_BLIND)
                                         return false;
                                     // A language without texts sends the loop on to the next row,
                                     // from the index already moved past it.
                                     if (LanguageHasStrings(state.table[row].id))
                                     {
                                         AnsiToWideBuffer(state.table[row].name, buffer, size);
                                         return true;
                                     }
                                 }
                             });
    }

    UVN_EXPORT bool EnumLanguageA(char* buffer, size_t size, size_t* index)
    {
        return LanguageGuard(false,
                             [&]() -> bool
                             {
                                 if (buffer && size)
                                     buffer[0] = 0;
                                 char16_t name[64];
                                 const bool found = EnumLanguageW(name, 64, index);
                                 if (found && buffer)
                                 {
                                     const std::string ansi = WideToAnsi(name);
                                     // A name that does not fit leaves the buffer empty, but the
                                     // result is still true, so a caller's loop goes on to the
                                     // next language. "Français" takes 10 bytes with its
                                     // terminator.
                                     if (ansi.size() < size)
                                         std::memcpy(buffer, ansi.c_str(), ansi.size() + 1);
                                 }
                                 return found;
                             });
    }

    UVN_EXPORT bool SetLanguageW(const char16_t* text)
    {
        return LanguageGuard(false,
                             [&]() -> bool
                             {
                                 LanguageTableInit();
                                 if (!text)
                                     return false;
                                 // The native name is tried before the locale form, so "Svenska"
                                 // and "sv-SE" both work.
                                 return SetLanguageByName(text) || SetLanguageByLocale(text);
                             });
    }

    UVN_EXPORT bool SetLanguageA(const char* text)
    {
        return LanguageGuard(false,
                             [&]() -> bool
                             {
                                 LanguageTableInit();
                                 char16_t* wide = nullptr;
                                 MultiByteToWide(CP_ACP, text, &wide);
                                 if (!wide)
                                     return false;
                                 // SetLanguageW catches its own exceptions, so the block is freed
                                 // afterwards even if the selection fails.
                                 const bool selected = SetLanguageW(wide);
                                 std::free(wide);
                                 return selected;
                             });
    }

    UVN_EXPORT char16_t* GetStringByIdW(uintptr_t id, char16_t* buffer, size_t size)
    {
        return LanguageTextGuard(buffer, size,
                                 [&]() -> char16_t*
                                 {
                                     // Comes before the buffer test, so that a call without a
                                     // buffer still performs the set-up.
                                     LanguageTableInit();
                                     if (!buffer || size == 0)
                                         return buffer;
                                     buffer[0] = 0;
                                     LanguageState& state = State();
                                     const uint16_t language = state.currentId;
                                     // The blind language answers every id with an empty text,
                                     // before dynamic strings or the fallback can supply one.
                                     if (language == LANGUAGE_BLIND)
                                         return buffer;
                                     // A configured text takes precedence over the string tables,
                                     // so single texts can be replaced without changing them.
                                     if (LanguageGetDynamicStringById(id, buffer, size))
                                         return buffer;
                                     if (LookupResource(language, id, buffer, size) == 0 && state.fallback)
                                         LookupResource(LANGUAGE_ENGLISH, id, buffer, size);
                                     // Ids 1 and 2 are the language's name and code. If no table
                                     // supplied them, the language's first row does: for 1055 that
                                     // is "Türkçe" and "TR".
                                     if (buffer[0] == 0 && (id == 1 || id == 2))
                                     {
                                         if (const LanguageEntry* row = RowOf(language))
                                             AnsiToWideBuffer(id == 1 ? row->name : row->code, buffer, size);
                                     }
                                     return buffer;
                                 });
    }

    UVN_EXPORT char* GetStringByIdA(uintptr_t id, char* buffer, size_t size)
    {
        return LanguageTextGuard(buffer, size,
                                 [&]() -> char*
                                 {
                                     if (!buffer || size == 0)
                                     {
                                         LanguageTableInit();
                                         return buffer;
                                     }
                                     buffer[0] = 0;
                                     // Each UTF-16 unit becomes at least one byte of UTF-8, so a
                                     // wide buffer of the same size holds enough to fill the
                                     // narrow one. The cap keeps a very large size from causing an
                                     // equally large allocation.
                                     std::vector<char16_t> wide(size < kMaxText ? size : kMaxText);
                                     GetStringByIdW(id, wide.data(), wide.size());
                                     const std::string ansi = WideToAnsi(wide.data());
                                     // A text that is too long is cut between characters, whereas
                                     // EnumLanguageA and GetStringByNameA give whole texts or
                                     // none.
                                     const size_t count = Utf8Cut(ansi.c_str(), ansi.size(), size - 1);
                                     std::memcpy(buffer, ansi.c_str(), count);
                                     buffer[count] = 0;
                                     return buffer;
                                 });
    }

    UVN_EXPORT char16_t* GetStringByNameW(const char16_t* name, char16_t* buffer, size_t size)
    {
        return LanguageTextGuard(buffer, size,
                                 [&]() -> char16_t*
                                 {
                                     LanguageTableInit();
                                     // The result is not needed, since a name that is not found
                                     // leaves the buffer empty. Names exist only in the
                                     // configuration, so there is no step to the string tables or
                                     // to English.
                                     LanguageGetDynamicString(name, buffer, size);
                                     return buffer;
                                 });
    }

    UVN_EXPORT char* GetStringByNameA(const char* name, char* buffer, size_t size)
    {
        return LanguageTextGuard(buffer, size,
                                 [&]() -> char*
                                 {
                                     LanguageTableInit();
                                     if (!buffer || size == 0)
                                         return buffer;
                                     buffer[0] = 0;
                                     char16_t* wideName = nullptr;
                                     MultiByteToWide(CP_ACP, name, &wideName);
                                     if (!wideName)
                                         return buffer;
                                     std::vector<char16_t> wide(size < kMaxText ? size : kMaxText);
                                     const bool found =
                                         LanguageGetDynamicString(wideName, wide.data(), wide.size());
                                     // The converted name is released before the result is
                                     // converted, whether or not it was found.
                                     std::free(wideName);
                                     if (found)
                                     {
                                         const std::string ansi = WideToAnsi(wide.data());
                                         if (ansi.size() < size)
                                             std::memcpy(buffer, ansi.c_str(), ansi.size() + 1);
                                     }
                                     return buffer;
                                 });
    }

} // extern "C"
