// What the module has read from a card (certificates, object directories,
// PIN states), kept per card and reused until the card changes or the data
// grow old.  One object per reader handler and per token that needs one.
//
// Data live in a cache file per card ("~" + product prefix + card id +
// ".txt" in the cache folder; a configuration text) and, when the
// cached-card service is used, in the service as key 0 of the card, so that
// the processes of the user share one copy.  The file holds:
//   [card id]      UpdateCount = the card's update counter, decimal;
//                  <key hex>   = time of writing as 10 decimal digits, ":"
//                                and the item's bytes as upper-case hex
//                                ('?' where nothing was written yet); a
//                                private item's hex text is kept sealed
//                                with the user's data-protection key
//                                (":" then "!" and the sealed block as hex)
//   [UnknownStatus] time       = when the card was first seen with an
//                                unknown status.
// The cache folder is the user's own cache folder (owner-only) unless
// [SmartCardReader] CachePath names another one; a configured folder that
// another user owns or may write is not used, and the cache then stays in
// memory.  Files are owner-only and never opened through a symbolic link.
//
// Card ids are byte strings chosen by the caller and used as text (section
// name, file name); an id holding a control character or a bracket is not
// cached.  Results are 0 or 6 (CKR_FUNCTION_FAILED) unless said otherwise;
// nothing in the cache is ever an error for the caller, who then reads the
// card.  Every operation holds the object's lock.
#pragma once

#include "foundation/util/CBuffer.h"
#include "foundation/util/CCritical.h"
#include "pkcs11/types/Pkcs11Base.h"

#include <cstddef>
#include <cstdint>
#include <string>

class CConfig;
class CSettingsReader;

// An item key: with a name, the name bytes select the cached value and
// offset and length a byte range inside it (several objects can share one
// value); without a name, the 32-bit number held in offset is the key.
struct CacheKeyDescriptor
{
    uint64_t nameLength;
    const uint8_t* name;
    uint64_t offset;
    uint64_t length;
};

// Seconds since 1970; the cache asks it for every time stamp (tests give
// their own).
typedef uint64_t (*CacheClock)();

// The counter value that means "unknown".
#define CACHE_COUNTER_UNKNOWN 0xFFFFFFFFu
// The largest card file, and the largest value text read.
#define CACHE_FILE_MAX 0x40000u
#define CACHE_VALUE_MAX 0x28100u
// The service key of the whole card-file text, and that of the shared PIN.
#define CACHE_SERVICE_FILE 0u
#define CACHE_SERVICE_PIN 0x1000001u

class CCache
{
public:
    CCache();
    virtual ~CCache();
    CCache(const CCache&) = delete;
    CCache& operator=(const CCache&) = delete;

    // The counter becomes unknown, the settings are read again, the reset
    // list and the in-memory file are emptied.
    virtual void Reset();
    virtual void ClearLoadedFile();
    // True when the cache is on, [SingleSignOn] UseCache is on (and the
    // program is not listed in Disable) and the service is not paused.
    virtual bool IsServiceAvailable();
    // The service is not asked for the next 10 seconds.
    virtual void PauseService();
    // True when the card's file has a section for the card.
    virtual bool HasCard(const void* cardId, size_t cardIdLength);
    // Compares the card's update counter (CACHE_COUNTER_UNKNOWN: the last
    // one given) with the stored one; true when the card's data were
    // dropped.
    virtual bool CheckUpdateCounter(const void* cardId, size_t cardIdLength, uint32_t counter);
    virtual CK_RV SetUpdateCounter(const void* cardId, size_t cardIdLength, uint32_t counter);
    // A 4-byte service value as a big-endian number.
    virtual CK_RV GetServiceNumber(const void* cardId, size_t cardIdLength, uint32_t key, uint32_t* number);
    // The service's value of (card, key) into buffer (*length: room in, size
    // out).  A service that does not answer is paused.
    virtual CK_RV GetServiceValue(const void* cardId, size_t cardIdLength, uint32_t key, uint8_t* buffer,
                                  uint64_t* length);
    // A cached item into output (*length: room in, bytes out); with der the
    // read stops at the end of the DER object the data begin with.
    virtual CK_RV ReadData(const void* cardId, size_t cardIdLength, const CacheKeyDescriptor& key,
                           uint8_t* output, uint64_t* length, bool der);
    virtual CK_RV SetServiceNumber(const void* cardId, size_t cardIdLength, uint32_t key, uint32_t number);
    virtual CK_RV SetServiceValue(const void* cardId, size_t cardIdLength, uint32_t key, const uint8_t* data,
                                  uint64_t length);
    // Writes an item; a private one only with [SmartCardReader] CachePrivate
    // on, and then sealed.
    virtual CK_RV WriteData(const void* cardId, size_t cardIdLength, const CacheKeyDescriptor& key,
                            const uint8_t* data, uint64_t length, bool isPrivate);
    virtual CK_RV RemoveData(const void* cardId, size_t cardIdLength, const CacheKeyDescriptor& key);
    // Drops the card's section; with keepIfUnknown it stays while
    // AcceptUnknownStatus answers true.
    virtual CK_RV RemoveCard(const void* cardId, size_t cardIdLength, bool keepIfUnknown);
    // The cache folder with a trailing "/", made owner-only when missing;
    // false when there is none that may be used.
    virtual bool GetCacheFolder(char* buffer, size_t size);
    // The card file's path; false when it does not fit or stays at 260
    // characters or more.
    virtual bool GetCacheFileName(const void* cardId, size_t cardIdLength, char* buffer, size_t size);
    // Whether a card of unknown status is still trusted; records the time
    // of the first sight in the loaded file.
    virtual bool AcceptUnknownStatus(CConfig& loaded);
    // The key bytes into key (*keyLength: room in, bytes out), the offset and
    // length of the range; 0x150 when the room is below 4 bytes or the name.
    virtual CK_RV MakeKey(const CacheKeyDescriptor& descriptor, uint8_t* key, uint64_t* keyLength,
                          uint64_t* offset, uint64_t* length);
    // The card's file (from the service, the disk or the in-memory copy, in
    // that order) as an in-memory configuration.
    virtual bool LoadCardFile(const void* cardId, size_t cardIdLength, CConfig& out);
    // Gives the configuration's text to the service and the disk and keeps it
    // as the in-memory copy.
    virtual bool SaveCardFile(const void* cardId, size_t cardIdLength, CConfig& config);
    // True when the card's section was already reset today (UTC); otherwise
    // the card is listed for today.
    virtual bool IsResetToday(const void* cardId, size_t cardIdLength);

    // The time source; null restores the system clock.
    void SetClock(CacheClock clock);

private:
    struct Settings
    {
        uint64_t acceptUnknownMinutes = 0;
        bool cachePrivate = false;
        bool validateCounter = true;
        bool useService = false;
        bool noDiskCache = false;
        std::string path;
    };

    uint64_t Now() const;
    void ReadSettings();
    bool DiskCacheOn();
    // The text of the card's file as stored (service, disk, memory).
    bool LoadText(const std::string& id, std::string& text);
    bool LoadConfig(const std::string& id, CConfig& out);
    bool SaveConfig(const std::string& id, CConfig& config);
    bool Item(const CacheKeyDescriptor& descriptor, std::string& keyHex, uint64_t* offset, uint64_t* length);
    bool ResetToday(const std::string& id);
    bool DropCard(const std::string& id, CConfig& config, bool keepIfUnknown);
    bool AcceptUnknown(CConfig& loaded);

    CCritical m_lock;
    uint64_t m_validityMinutes = 0;
    uint32_t m_lastUpdateCounter = CACHE_COUNTER_UNKNOWN;
    CBuffer m_resetDays;
    CBuffer m_loadedCardId;
    CBuffer m_loadedContent;
    uint64_t m_servicePausedUntil = 0;
    Settings m_settings;
    // The folder found once, with its trailing "/"; empty when none may be
    // used.
    bool m_folderDone = false;
    std::string m_folder;
    CacheClock m_clock = nullptr;
};

// Whether the process runs as the system account (root), whose cards are
// cached for [SmartCardReader] SystemCacheValidity minutes when that is set.
bool CacheRunsAsSystem();
// The minutes a cached value stays valid in a process of the system account
// (system set) or of another user.
uint64_t CacheValidityMinutes(const CSettingsReader& settings, bool system);

// Upper-case hex of the bytes, two characters per byte, appended to text.
void CacheHexEncode(const uint8_t* bytes, size_t length, std::string& text);

// The user's own card cache folder, the default cache folder: the product
// prefix in the user's cache folder, without a trailing '/'; empty when the
// user's cache folder is unknown.  Not created here.
std::string CacheUserFolder();
// Decodes pairs of hex digits (either case) from text (textLength
// characters) until the text ends or the room (*length in) is full; *length
// becomes the bytes decoded.  Any other character gives false.  With der,
// once the first five bytes are decoded the room is cut to the DER object
// they begin (tag, length and value); an unreadable DER head gives false.
bool CacheHexDecode(const char* text, size_t textLength, uint8_t* buffer, uint64_t* length, bool der);
