/*
 * Turns the ATR of an inserted card into a driver object and remembers the outcome.
 * CardLoadConfiguration runs first and fills the table of external library records; CreateCard
 * then reads the ATR, converts it to hex text and tries three sources in turn: the configured
 * types, the external libraries, the built-in families. That text is the key for all matching, and
 * a matched library may append its path to it before WriteBack stores it. Two caches, each behind
 * its own mutex, save file work when many cards start: the parsed [ATR] entries and the values
 * last written back.
 */
#include "pkcs11/cards/CardFactory.h"

#include "foundation/config/CConfig.h"
#include "foundation/config/CSettingsReader.h"
#include "foundation/config/ConfigLocation.h"
#include "foundation/helper/CLibrary.h"
#include "foundation/trace/Trace.h"
#include "pkcs11/cards/CCard.h"
#include "pkcs11/cards/CardSettings.h"
#include "pkcs11/cards/ConfigFilesState.h"
#include "pkcs11/cards/SmartCardSettingRows.h"
#include "pkcs11/cards/library/CCardLibrary.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace
{

// Bytes of ATR that CreateCard accepts. As hex they take 128 characters, which with the terminator
// gives the 129 of kAtrTextSize.
constexpr size_t kAtrBytes = 64;
// The ATR text, with room for ":" and a library path behind it.
constexpr size_t kAtrTextSize = 129;
// A configured mask, and a configured name.
constexpr size_t kConfiguredMaskSize = 129;
constexpr size_t kNameSize = 256;
constexpr size_t kModelWidth = 128;

// Lower-case a to f are not accepted, so in a mask they act as wildcards just like any other
// character outside this set.
bool IsUpperHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

// Null means that Build goes straight to the constructors.
std::atomic<CardBuilder> g_builder{nullptr};

// Slots below g_libraryCount are valid; CardLoadConfiguration may leave a half-filled record in
// the slot after them.
CardLibraryRecord g_libraries[CARD_LIBRARY_MAX];
std::atomic<size_t> g_libraryCount{0};

// The driver of a family or a configured type: the builder of the tests
// first, then the row's constructor.
std::unique_ptr<CCard> Build(const char* name, CardConstructor create, CReader* reader, const uint8_t* atr,
                             uint64_t length)
{
    // The pointer is loaded once into a local, so a concurrent CardSetBuilderForTests(nullptr)
    // cannot clear it between the test and the call.
    if (const CardBuilder builder = g_builder.load())
        if (std::unique_ptr<CCard> card = builder(name, reader, atr, length))
            return card;
    // A row without a constructor yields null, which callers treat as no match and go on
    // searching.
    return create ? create(reader, atr, length) : nullptr;
}

bool FamilyMatches(const CardFamily& family, const char* atrText)
{
    // The row with null masks ends the table, and a null table simply has no match.
    for (const CardAtrEntry* row = family.table; row && row->masks; ++row)
        if (CardMatchAtrList(row->masks, atrText))
            return true;
    return false;
}

// The entries of section [ATR], local then global: name and mask.  A card
// type names a driver; the other entries (LastCard, ...) match no type.
struct AtrEntry
{
    std::string name;
    std::string mask;
};

struct AtrEntries
{
    // False when no configuration could be opened.
    bool open = false;
    std::vector<AtrEntry> entries;
};

// The entries as the configuration holds them now.
AtrEntries ReadAtrEntries()
{
    AtrEntries read;
    CConfig config;
    config.OpenDefault();
    read.open = config.IsOpen();
    // Local entries are appended before global ones. The order matters because
    // CreateConfiguredCard lets a later match replace an earlier one, so a matching global entry
    // wins over a local one.
    for (const bool which : {true, false})
    {
        if (!read.open || config.GetItem(which) == nullptr)
            continue;
        char name[kNameSize];
        uint32_t index = 0;
        while (config.EnumEntries(which, smartcard_settings::kAtrSection, name, sizeof name, &index) ==
               CKR_OK)
        {
            char mask[kConfiguredMaskSize];
            // An entry whose value cannot be read is kept with an empty mask. Its compare count is
            // then 0, so CardMatchAtrMask accepts it and the name alone decides whether it selects
            // a type.
            if (config.GetValueFrom(which, smartcard_settings::kAtrSection, name, mask, sizeof mask, false) !=
                CKR_OK)
                mask[0] = 0;
            read.entries.push_back(AtrEntry{name, mask});
        }
    }
    config.Close(true);
    return read;
}

// The entries read at the last card, kept while the configuration files
// stay as they were (every card of a start-up, and the later start-ups).
std::mutex g_atrEntriesLock;
ConfigFilesState g_atrEntriesState;
// Shared and const, so a card being created can go on using its list after another thread has
// replaced or dropped the cached one. Guarded, like the state above, by g_atrEntriesLock.
std::shared_ptr<const AtrEntries> g_atrEntries;

std::shared_ptr<const AtrEntries> CurrentAtrEntries()
{
    ConfigFilesState state;
    // Taken before the files are read; comparing it with a second state taken afterwards is what
    // shows that the entries belong to one state of the files.
    const bool steady = ConfigFilesSteadyState(&state);
    {
        std::lock_guard<std::mutex> hold(g_atrEntriesLock);
        if (steady && g_atrEntries && g_atrEntriesState == state)
            return g_atrEntries;
    }
    // Read without the lock, so other threads are not held up by file access. Two threads may both
    // read, and each gets a complete list of its own.
    auto read = std::make_shared<const AtrEntries>(ReadAtrEntries());
    ConfigFilesState after;
    std::lock_guard<std::mutex> hold(g_atrEntriesLock);
    // Kept only when the files did not change while they were read.
    if (steady && ConfigFilesSteadyState(&after) && after == state)
    {
        g_atrEntriesState = state;
        g_atrEntries = read;
    }
    else
        g_atrEntries.reset();
    return read;
}

// Step 3 of CreateCard: the card types of section [ATR], local then
// global; a matching entry that builds a driver replaces one built before.
std::unique_ptr<CCard> CreateConfiguredCard(CReader* reader, const uint8_t* atr, uint64_t atrLength,
                                            const char* atrText)
{
    // An empty text has no digits to compare and would match every mask, so it selects no
    // configured type.
    if (atrText[0] == 0)
        return nullptr;
    std::shared_ptr<const AtrEntries> configured;
    try
    {
        configured = CurrentAtrEntries();
    }
    catch (const std::bad_alloc&)
    {
        // Running out of memory here counts as no configured card, and the search goes on with the
        // libraries and families.
        return nullptr;
    }
    if (!configured->open)
        return nullptr;
    std::unique_ptr<CCard> result;
    size_t typeCount = 0;
    const CardConfiguredType* types = CardConfiguredTypes(&typeCount);
    const size_t atrTextLength = std::strlen(atrText);
    for (const AtrEntry& entry : configured->entries)
    {
        if (!CardMatchAtrMask(entry.mask.c_str(), atrText, std::min(entry.mask.size(), atrTextLength)))
            continue;
        const int row = CardConfiguredTypeIndex(entry.name.c_str());
        if (row < 0)
            continue;
        std::unique_ptr<CCard> card = Build(types[row].prefix, types[row].create, reader, atr, atrLength);
        if (card == nullptr)
            continue;
        uint8_t major = 0;
        uint8_t minor = 0;
        // The version from the name is set before Initialize, so the driver already has it when it
        // initialises.
        if (CardParseVersionSuffix(entry.name.c_str(), &major, &minor))
            card->SetVersion(major, minor);
        // A failure drops this candidate alone; a driver built from an earlier entry stays in
        // result.
        if (card->Initialize(atr, atrLength) != CKR_OK)
        {
            TraceWrite("Card - Initialize card failed (from config)");
            continue;
        }
        result = std::move(card);
    }
    return result;
}

// Step 4: the external card libraries, then the built-in families, from
// the highest index down; the first driver that initialises ends it.
std::unique_ptr<CCard> CreateBuiltInCard(CReader* reader, const uint8_t* atr, uint64_t atrLength,
                                         char* atrText)
{
    const size_t libraries = CardLibraryCount();
    // The decrement sits in the test because k is unsigned: with 4 libraries the body sees 3, 2,
    // 1, 0 and then stops.
    for (size_t k = libraries; k-- > 0;)
    {
        const CardLibraryRecord& library = g_libraries[k];
        if (!CardMatchAtrList(library.atrList, atrText))
            continue;
        std::unique_ptr<CCard> card = CreateCardLibrary(reader, library.path, atr, atrLength);
        if (card == nullptr)
            continue;
        // The path is added only if the whole text stays within kAtrTextSize. A 32-byte ATR uses
        // 64 characters and leaves room for a path of up to 63; a 64-byte ATR uses 128 and leaves
        // none, so the text stays unchanged.
        const size_t used = std::strlen(atrText);
        if (used + 1 + std::strlen(library.path) < kAtrTextSize)
        {
            atrText[used] = ':';
            std::strcpy(atrText + used + 1, library.path);
        }
        return card;
    }
    const CardFamily* families = CardBuiltInFamilies();
    // Each round resumes one below the last match, so a family whose driver is missing or fails to
    // initialise gives way to the next lower match. After index 0 the start is -1 and the search
    // ends.
    for (int index = CardFindFamily(atrText, CARD_FAMILY_COUNT - 1); index >= 0;
         index = CardFindFamily(atrText, index - 1))
    {
        std::unique_ptr<CCard> card =
            Build(families[index].name, families[index].create, reader, atr, atrLength);
        if (card == nullptr)
            continue;
        if (card->Initialize(atr, atrLength) == CKR_OK)
            return card;
        TraceWrite("Card - Initialize card failed");
    }
    return nullptr;
}

// What the last write-back left in a local configuration file: the values,
// and the file as stat saw it right after.  The file is replaced through a
// rename at every write, so a change made by anyone since shows in its
// inode, size or modification time.
struct WrittenBack
{
    std::string path;
    std::string lastCard;
    // Points to one of the two literals chosen in WriteBack, so comparing addresses is enough and
    // nothing has to be freed.
    const char* atrKey = nullptr;
    std::string atrText;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
};

// Held through the whole check, write and second stat, so two cards cannot interleave their writes
// or record each other's file state.
std::mutex g_writtenLock;
WrittenBack g_written;

bool SameFile(const WrittenBack& written, const struct stat& now)
{
    return written.device == now.st_dev && written.inode == now.st_ino && written.size == now.st_size &&
           written.modified.tv_sec == now.st_mtim.tv_sec && written.modified.tv_nsec == now.st_mtim.tv_nsec;
}

// Step 5: [ATR] LastCard, and LastAtr or LastUnknownAtr, in the local
// configuration when it exists.  The file is opened only when the values
// may differ from what it holds: not when the same values went into the
// same, unchanged file before (every card of a start-up with cards of one
// kind, and every later start-up of the process).
void WriteBack(const CCard* card, const char* atrText)
{
    char path[260];
    struct stat before
    {
    };
    // A missing local file ends the step here, so none is created just to hold these values.
    if (ConfigLocationLocalPath(path, sizeof path) != CKR_OK || stat(path, &before) != 0)
        return;
    std::string last;
    if (card)
    {
        last.assign(card->model ? card->model : "", 0, kModelWidth);
        // Removes the trailing blanks of a padded model. For a model of blanks only,
        // find_last_not_of gives npos, npos + 1 wraps to 0 and the whole text is erased.
        last.erase(last.find_last_not_of(' ') + 1);
        char version[32];
        // The minor number holds two decimal digits: major 2 and minor 40 give " 2.4.0".
        std::snprintf(version, sizeof version, " %d.%d.%d", card->versionMajor, card->versionMinor / 10,
                      card->versionMinor % 10);
        last += version;
    }
    // Without a card, last stays empty, so LastCard is cleared while the ATR goes under the other
    // key.
    const char* atrKey = card ? "LastAtr" : "LastUnknownAtr";
    std::lock_guard<std::mutex> hold(g_writtenLock);
    const bool written = g_written.path == path && g_written.lastCard == last && g_written.atrKey == atrKey &&
                         g_written.atrText == atrText && SameFile(g_written, before);
    if (!written)
    {
        // Forgets the previous record before the file is touched. If any step below fails, the
        // empty path cannot equal a real one, and the next card writes again.
        g_written.path.clear();
        CConfig config;
        if (config.Open(1, path) != CKR_OK)
            return;
        const bool stored =
            config.SetString(smartcard_settings::kAtrSection, "LastCard", last.c_str(), false) == CKR_OK &&
            config.SetString(smartcard_settings::kAtrSection, atrKey, atrText, false) == CKR_OK;
        const bool closed = config.Close(true) == CKR_OK;
        struct stat after
        {
        };
        // The file is examined after Close, because the write replaces it and the values in before
        // describe the old file.
        if (stored && closed && stat(path, &after) == 0)
        {
            g_written.path = path;
            g_written.lastCard = last;
            g_written.atrKey = atrKey;
            g_written.atrText = atrText;
            g_written.device = after.st_dev;
            g_written.inode = after.st_ino;
            g_written.size = after.st_size;
            g_written.modified = after.st_mtim;
        }
    }
    TraceWrite("Card - Last: '%s'", last.c_str());
}

} // namespace

// ---- Matching ---------------------------------------------------------------------

bool CardMatchAtrMask(const char* mask, const char* atrText, size_t count)
{
    if (mask == nullptr || atrText == nullptr)
        return false;
    // Stops at the end of the shorter text, so a short mask is a prefix test and a long one is
    // compared only as far as the ATR goes. For example "3B..95" matches "3B0495AA" but not
    // "3B0496AA".
    for (size_t i = 0; i < count && atrText[i] != 0; ++i)
    {
        if (mask[i] == 0)
            break;
        if (IsUpperHex(mask[i]) && IsUpperHex(atrText[i]) && mask[i] != atrText[i])
            return false;
    }
    return true;
}

bool CardMatchAtrList(const char* list, const char* atrText)
{
    if (list == nullptr || atrText == nullptr)
        return false;
    const char* entry = list;
    while (*entry)
    {
        const char* end = std::strchr(entry, ';');
        const size_t length = end ? static_cast<size_t>(end - entry) : std::strlen(entry);
        // The entry is not terminated at the ';', so its length is passed as the count to keep the
        // comparison from running into the next mask.
        if (length > 4 && CardMatchAtrMask(entry, atrText, length))
            return true;
        if (!end)
            break;
        entry = end + 1;
    }
    return false;
}

size_t CardAtrToText(const uint8_t* atr, uint64_t length, char* text, size_t maxBytes)
{
    static const char kDigits[] = "0123456789ABCDEF";
    // A null ATR counts as zero bytes and gives an empty text.
    const size_t count = atr ? static_cast<size_t>(std::min<uint64_t>(length, maxBytes)) : 0;
    for (size_t i = 0; i < count; ++i)
    {
        // The high half of the byte comes first: 0x3B becomes "3B".
        text[2 * i] = kDigits[atr[i] >> 4];
        text[2 * i + 1] = kDigits[atr[i] & 0x0F];
    }
    text[2 * count] = 0;
    return 2 * count;
}

CK_RV CardAtrTableGetMasks(const CardAtrEntry* table, char* buffer, uint64_t* size)
{
    if (size == nullptr)
        return CKR_ARGUMENTS_BAD;
    // Starts at 1 for the terminating NUL. Two rows with lists of 10 and 20 characters need 1 + 11
    // + 21 = 33. Both passes must count alike, or the copy below would overrun the checked room.
    uint64_t needed = 1;
    for (const CardAtrEntry* row = table; row && row->masks; ++row)
        needed += std::strlen(row->masks) + 1;
    if (buffer == nullptr)
    {
        *size = needed;
        return CKR_OK;
    }
    if (*size < needed)
    {
        *size = needed;
        return CKR_BUFFER_TOO_SMALL;
    }
    uint64_t used = 0;
    for (const CardAtrEntry* row = table; row && row->masks; ++row)
    {
        const size_t length = std::strlen(row->masks);
        std::memcpy(buffer + used, row->masks, length);
        used += length;
        // A list that already ends in ';' gets a second one; the empty entry between them is
        // ignored by CardMatchAtrList.
        buffer[used++] = ';';
    }
    buffer[used] = 0;
    *size = needed;
    return CKR_OK;
}

bool CardAtrTableFind(const CardAtrEntry* table, const uint8_t* atr, uint64_t length, int* index)
{
    // 32 bytes need 64 characters and a NUL; a longer ATR is judged by its first 32 bytes.
    char text[2 * 32 + 1];
    CardAtrToText(atr, length, text, 32);
    int found = -1;
    for (int i = 0; table && table[i].masks; ++i)
        if (CardMatchAtrList(table[i].masks, text))
        {
            found = i;
            break;
        }
    // The caller may pass null when it needs just the yes or no.
    if (index)
        *index = found;
    return found >= 0;
}

// ---- Families -----------------------------------------------------------------------

int CardFindFamily(const char* atrText, int start)
{
    const CardFamily* families = CardBuiltInFamilies();
    // A start above the table is brought down to the last family, and a negative one skips the
    // loop and gives -1.
    for (int index = std::min(start, CARD_FAMILY_COUNT - 1); index >= 0; --index)
        if (FamilyMatches(families[index], atrText))
            return index;
    return -1;
}

bool CardParseVersionSuffix(const char* name, uint8_t* major, uint8_t* minor)
{
    const size_t length = name ? std::strlen(name) : 0;
    if (length < 6)
        return false;
    // The suffix is exactly six characters: a name ending in "_v2.40" gives major 2 and minor 40.
    // Any other ending returns false and leaves both outputs untouched.
    const char* s = name + length - 6;
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (s[0] != '_' || s[1] != 'v' || !digit(s[2]) || s[3] != '.' || !digit(s[4]) || !digit(s[5]))
        return false;
    *major = static_cast<uint8_t>(s[2] - '0');
    *minor = static_cast<uint8_t>((s[4] - '0') * 10 + (s[5] - '0'));
    return true;
}

void CardSetBuilderForTests(CardBuilder builder)
{
    g_builder.store(builder);
}

// ---- The factory --------------------------------------------------------------------

std::unique_ptr<CCard> CreateCard(CReader* reader)
{
    if (reader == nullptr)
        return nullptr;
    uint8_t atr[kAtrBytes];
    uint64_t atrLength = sizeof atr;
    CK_RV rv = reader->EnterSession();
    if (rv == CKR_OK)
    {
        // atrLength is the room on entry and the ATR length afterwards. The session is left
        // whether or not Open succeeds.
        rv = reader->Open(atr, &atrLength, nullptr, 0);
        reader->LeaveSession();
    }
    // The length is checked against the buffer because drivers receive it together with atr and
    // would otherwise be told of more bytes than there are.
    if (rv != CKR_OK || atrLength > sizeof atr)
    {
        TraceWrite("Card - Failed to open card");
        return nullptr;
    }
    char atrText[kAtrTextSize + 260];
    CardAtrToText(atr, atrLength, atrText, kAtrBytes);
    TraceWrite("Card - ATR %s (%d)", atrText, static_cast<int>(atrLength));

    std::unique_ptr<CCard> card = CreateConfiguredCard(reader, atr, atrLength, atrText);
    if (card == nullptr)
        card = CreateBuiltInCard(reader, atr, atrLength, atrText);
    // Must run before the plain card is made: a null card is how WriteBack tells an unrecognised
    // card and picks LastUnknownAtr.
    WriteBack(card.get(), atrText);
    if (card == nullptr)
    {
        // A failed allocation gives null instead of an exception, so the caller can also get null
        // here.
        card.reset(new (std::nothrow) CCard(reader));
        if (card)
            card->Initialize(atr, atrLength);
    }
    return card;
}

// ---- Card-layer configuration -------------------------------------------------------

namespace
{

// Step 2 of CardLoadConfiguration for one library: true when its ATR list is
// now in the record.  The configured name is resolved once, as the card
// driver resolves it, and the record keeps that path.
bool LoadLibraryList(const char* configured, CardLibraryRecord& record)
{
    char path[sizeof record.path];
    void* module =
        HelperResolveLibraryPath(configured, path, sizeof path) ? HelperLoadLibrary(path) : nullptr;
    if (module == nullptr)
    {
        TraceWrite("CardLibrary - Failed to load '%s'", configured);
        return false;
    }
    bool loaded = false;
    const auto getFunctions =
        reinterpret_cast<CardLibraryGetFunctions>(HelperGetProcAddress(module, "GetFunctions"));
    // Zeroed so that an entry the library leaves unset reads as null and is caught by the check
    // below.
    CardLibraryFunctions functions{};
    if (getFunctions == nullptr)
        TraceWrite("CardLibrary - Failed to get function entry 'GetFunctions', in '%s'", path);
    else if (getFunctions(&functions) != CKR_OK || functions.entries[CARD_LIBRARY_GET_ATR_LIST] == nullptr)
        TraceWrite("CardLibrary - Failed to get function list from '%s'", path);
    else
    {
        const auto getAtrList =
            reinterpret_cast<CardLibraryGetAtrList>(functions.entries[CARD_LIBRARY_GET_ATR_LIST]);
        uint64_t length = sizeof record.atrList;
        std::memset(record.atrList, 0, sizeof record.atrList);
        if (getAtrList(record.atrList, &length) != CKR_OK)
            TraceWrite("CardLibrary - Failed to get Atr list from '%s'", path);
        // The list is taken with the length the library gives, which must
        // leave room for the terminator.
        else if (length >= sizeof record.atrList)
            TraceWrite("CardLibrary - Atr list of %u bytes from '%s' exceeds the buffer of %u bytes", length,
                       path, sizeof record.atrList - 1);
        else
        {
            // Clears everything behind the reported length, which also terminates the list. The
            // stored length is then measured with strlen, so it ends at the first NUL even if the
            // library reported more.
            std::memset(record.atrList + length, 0, sizeof record.atrList - length);
            record.atrListLength = std::strlen(record.atrList);
            // Filled in last, once the list has been accepted.
            std::snprintf(record.path, sizeof record.path, "%s", path);
            loaded = true;
        }
    }
    // The module was needed just to fetch the list; the record holds copies, so nothing in it
    // points into the unloaded library.
    HelperFreeLibrary(module);
    return loaded;
}

} // namespace

void CardLoadConfiguration(CConfig* config)
{
    // The count drops to 0 before any slot is rewritten and is set again after the last one, so
    // CardLibraryCount does not report a record that is still being filled.
    g_libraryCount.store(0);
    size_t count = 0;
    if (config && config->GetItem(true))
    {
        char name[kNameSize];
        uint32_t index = 0;
        while (count < CARD_LIBRARY_MAX && config->EnumEntries(true, smartcard_settings::kLibrariesSection,
                                                               name, sizeof name, &index) == CKR_OK)
        {
            char path[260];
            // An unreadable value ends the enumeration; the libraries loaded so far are kept.
            if (config->GetString(smartcard_settings::kLibrariesSection, name, path, sizeof path, false) !=
                CKR_OK)
                break;
            CardLibraryRecord& record = g_libraries[count];
            std::memset(&record, 0, sizeof record);
            // A library that fails does not advance count, so the next one reuses its slot,
            // cleared above. The limit thus applies to usable libraries, not to configured names.
            if (LoadLibraryList(path, record))
                ++count;
        }
    }
    g_libraryCount.store(count);
    CardReadSettings(CSettingsReader(config));
}

size_t CardLibraryCount()
{
    return g_libraryCount.load();
}

// Gives null for an index at or above the count. The pointer refers to the shared table, whose
// contents the next CardLoadConfiguration overwrites.
const CardLibraryRecord* CardLibrary(size_t index)
{
    return index < CardLibraryCount() ? &g_libraries[index] : nullptr;
}
