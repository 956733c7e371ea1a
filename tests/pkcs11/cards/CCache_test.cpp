/*
 * Checks the card cache by what it gives back and by the text it leaves in the card files. Values
 * are written under a card id and a key and must come back until they age out, the card's update
 * counter moves or its status stays unknown too long. The fixture gives each test its own folders,
 * settings and a clock moved by hand; settings must be in place before a cache is made. Further
 * tests cover file names, folder rights, links, sealed private values, the memory-only mode and
 * the sharing of one file by two processes.
 */
#include "pkcs11/cards/CCache.h"

#include "foundation/config/CConfig.h"
#include "foundation/config/ConfigLocation.h"
#include "foundation/helper/Folders.h"
#include "foundation/helper/ProductIdentity.h"
#include "pkcs11/cards/CacheSettingRows.h"
#include "platform/DataProtection.h"
#include "platform/support/ChildProcess.h"
#include "platform/support/TestEnvironment.h"
#include "support/GlobalSettings.h"
#include "support/SettingTableCheck.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

// 2026-12-17 10:00:00 UTC.
constexpr uint64_t kMorning = 1797501600;
// The cache is given a plain function as its clock, so the time lives in a global. Moving it also
// ages the values of caches that already exist.
uint64_t g_now = kMorning;
uint64_t TestClock()
{
    return g_now;
}

using Bytes = std::vector<uint8_t>;

// A length of 0 asks for everything from the offset to the end of the value. The descriptor only
// points at the name, so the name must outlive it; the tests pass literals.
CacheKeyDescriptor Named(const char* name, uint64_t offset = 0, uint64_t length = 0)
{
    return {std::strlen(name), reinterpret_cast<const uint8_t*>(name), offset, length};
}

// A null name marks a numbered key, and the number then travels in the offset field.
CacheKeyDescriptor Numbered(uint32_t number)
{
    return {0, nullptr, number, 0};
}

// A missing file gives an empty text, so a search in it finds nothing instead of failing the test.
std::string Slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class CardCacheTest : public testing::Test
{
protected:
    // Runs before each test, so a clock or setting changed by one test does not reach the next.
    // The product identity is set up first because the names of the card files contain its prefix.
    void SetUp() override
    {
        g_now = kMorning;
        ProductIdentityInit();
        m_settings.Install(true);
        m_environment.Set(DATA_PROTECTION_FOLDER_VARIABLE, m_keys.Path());
        Configure({});
    }

    // The settings of the next cache objects: the cache folder of the
    // test and the values given.
    void Configure(GlobalSettings::Values values)
    {
        // Emplace leaves a CachePath that the test gave itself as it is and adds the test's folder
        // only when there is none.
        values.emplace(GlobalSettings::Name{"SmartCardReader", "CachePath"}, m_folder.Path());
        m_settings = values;
    }

    std::unique_ptr<CCache> NewCache()
    {
        auto cache = std::make_unique<CCache>();
        cache->SetClock(TestClock);
        return cache;
    }

    // Puts the id into the name unchanged, so it fits only ids without characters that the cache
    // replaces in file names.
    std::string CardFile(const std::string& id) const
    {
        return m_folder / ("~" + std::string(ProductIdentityPrefix()) + id + ".txt");
    }

    static CK_RV Write(CCache& cache, const std::string& card, const CacheKeyDescriptor& key,
                       const Bytes& data, bool isPrivate = false)
    {
        return cache.WriteData(card.data(), card.size(), key, data.data(), data.size(), isPrivate);
    }

    // The bytes read, or "6" when the read fails.
    static std::string Read(CCache& cache, const std::string& card, const CacheKeyDescriptor& key,
                            size_t room = 64, bool der = false)
    {
        Bytes out(room);
        // Carries the room in and the number of bytes read out.
        uint64_t length = out.size();
        // Encoded bytes have an even number of digits, so the single "6" cannot be mistaken for a
        // value.
        if (cache.ReadData(card.data(), card.size(), key, out.data(), &length, der) != CKR_OK)
            return "6";
        std::string hex;
        CacheHexEncode(out.data(), length, hex);
        return hex;
    }

    GlobalSettings m_settings;
    ScopedEnvironment m_environment;
    ScopedTempFolder m_folder;
    ScopedTempFolder m_keys;
};

TEST_F(CardCacheTest, SettingTablesAreSound)
{
    CheckSettingTable(cache_settings::kTable);
}

// With a validity of one minute, 60 seconds still count as 1 minute and the value is read; 61
// seconds round up to 2 and it has expired.
TEST_F(CardCacheTest, ValuesAgeInMinutesRoundedUp)
{
    const Bytes data = {1, 2, 3};
    // Validity 0 switches the cache off: nothing is written or read.
    Configure({{{"SmartCardReader", "CacheValidity"}, "0"}});
    {
        auto cache = NewCache();
        EXPECT_EQ(Write(*cache, "off", Named("k"), data), CKR_FUNCTION_FAILED);
        EXPECT_EQ(Read(*cache, "off", Named("k")), "6");
        // Even a counter that was never seen before does not report a drop while the cache is off.
        EXPECT_FALSE(cache->CheckUpdateCounter("off", 3, 7));
        EXPECT_FALSE(std::filesystem::exists(CardFile("off")));
    }

    Configure({{{"SmartCardReader", "CacheValidity"}, "1"}});
    const struct
    {
        uint64_t after;
        const char* read;
    } cases[] = {{0, "010203"}, {59, "010203"}, {60, "010203"}, {61, "6"}};
    for (const auto& c : cases)
    {
        // Each case writes the value anew at the starting time, so its age is exactly the seconds
        // of the row.
        auto cache = NewCache();
        g_now = kMorning;
        ASSERT_EQ(Write(*cache, "card", Named("k"), data), CKR_OK);
        g_now = kMorning + c.after;
        TraceCapture trace;
        EXPECT_EQ(Read(*cache, "card", Named("k")), c.read) << c.after << " s";
        if (std::string(c.read) == "6")
        {
            // The trace and the file name the key by its bytes in hexadecimal: "k" is 6B.
            EXPECT_TRUE(trace.Contains("Cache - Data '6B' expired")) << trace.All();
            EXPECT_EQ(Slurp(CardFile("card")).find("6B="), std::string::npos)
                << "the expired value is deleted";
        }
    }
}

// The settings of a cache are those of the configuration when it is made,
// also when the configuration was written long enough ago that the values
// read for an earlier cache are kept.
TEST_F(CardCacheTest, ANewCacheSeesAChangedConfiguration)
{
    // Sets the configuration file's time back, so that it looks like a file written some while
    // ago.
    const auto age = [](int secondsAgo)
    {
        char path[260];
        ASSERT_EQ(ConfigLocationGlobalPath(path, sizeof path), CKR_OK);
        std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() -
                                                   std::chrono::seconds(secondsAgo));
    };
    const Bytes data = {4, 5};
    // Two texts of one length.
    for (const char* validity : {"0", "1", "0"})
    {
        SCOPED_TRACE(validity);
        Configure({{{"SmartCardReader", "CacheValidity"}, validity}});
        // Neighbouring rounds get different ages. The two texts have the same length, so the
        // file's size cannot show the change, only its time or content can.
        age(*validity == '0' ? 30 : 20);
        // The second cache is made with the configuration unchanged and must come to the same
        // result as the first.
        for (int i = 0; i < 2; ++i)
        {
            auto cache = NewCache();
            EXPECT_EQ(Write(*cache, "seen", Named("k"), data),
                      *validity == '0' ? CKR_FUNCTION_FAILED : CKR_OK);
        }
    }
}

// The parts of an object share one line of the card file, with one time for all of them. Bytes not
// yet written stand as two question marks each, and a read that touches one fails.
TEST_F(CardCacheTest, ItemsShareOneValueAndUnwrittenPartsHoldQuestionMarks)
{
    auto cache = NewCache();
    // Four bytes at offset 2 make a value of six bytes, so the line starts with four question
    // marks. The key 6F626A is "obj".
    ASSERT_EQ(Write(*cache, "card", Named("obj", 2, 4), {0xDE, 0xAD, 0xBE, 0xEF}), CKR_OK);
    EXPECT_NE(Slurp(CardFile("card")).find("6F626A=1797501600:????DEADBEEF"), std::string::npos)
        << Slurp(CardFile("card"));
    const struct
    {
        uint64_t offset;
        uint64_t length;
        size_t room;
        const char* read;
    } before[] = {
        {0, 2, 64, "6"},        // the range holds '?'
        {1, 2, 64, "6"},        // partly '?'
        {2, 4, 64, "DEADBEEF"}, // the range written
        {2, 0, 64, "DEADBEEF"}, // to the end of the value
        {3, 0, 2, "ADBE"},      // cut by the room
        {4, 4, 64, "6"},        // beyond the value
    };
    // In the row 3/0 the rest of the value is ADBEEF; the room of 2 bytes cuts it to ADBE and the
    // read still succeeds.
    for (const auto& c : before)
        EXPECT_EQ(Read(*cache, "card", Named("obj", c.offset, c.length), c.room), c.read)
            << c.offset << "/" << c.length;

    // A second item at offset 0 fills the gap and keeps the first one.
    g_now += 30;
    // Written 30 seconds later, this part moves the time of the whole value to 1797501630, the
    // older bytes included.
    ASSERT_EQ(Write(*cache, "card", Named("obj", 0, 2), {0x01, 0x02}), CKR_OK);
    EXPECT_EQ(Read(*cache, "card", Named("obj", 0, 6)), "0102DEADBEEF");
    EXPECT_NE(Slurp(CardFile("card")).find("=1797501630:0102DEADBEEF"), std::string::npos)
        << "one time for the value";

    // Numbered keys are 4 bytes big-endian.
    ASSERT_EQ(Write(*cache, "card", Numbered(0x1234), {0x55}), CKR_OK);
    EXPECT_NE(Slurp(CardFile("card")).find("00001234="), std::string::npos);
    EXPECT_EQ(Read(*cache, "card", Numbered(0x1234)), "55");
    // Removing one key must leave the card's other values alone, which the last check confirms.
    ASSERT_EQ(cache->RemoveData("card", 4, Numbered(0x1234)), CKR_OK);
    EXPECT_EQ(Read(*cache, "card", Numbered(0x1234)), "6");
    EXPECT_EQ(Read(*cache, "card", Named("obj", 0, 6)), "0102DEADBEEF");
}

// A name becomes the key as its own bytes and keeps offset and length. A number becomes four bytes
// and both come back as 0. Of 0x100000007 only the low 32 bits count, giving 00000007, and its
// length of 3 is dropped.
TEST_F(CardCacheTest, KeysAreNamesOrNumbers)
{
    auto cache = NewCache();
    const struct
    {
        CacheKeyDescriptor descriptor;
        uint64_t room;
        CK_RV rv;
        const char* key;
        uint64_t offset;
        uint64_t length;
    } cases[] = {
        {Named("cert", 5, 9), 16, CKR_OK, "63657274", 5, 9},
        {Numbered(0xA1B2C3D4), 16, CKR_OK, "A1B2C3D4", 0, 0},
        {{0, nullptr, 0x100000007ull, 3}, 4, CKR_OK, "00000007", 0, 0},
        {Named("cert"), 3, CKR_BUFFER_TOO_SMALL, "", 0, 0},
        {Named("certificate"), 8, CKR_BUFFER_TOO_SMALL, "", 0, 0},
    };
    for (const auto& c : cases)
    {
        uint8_t key[16] = {};
        uint64_t keyLength = c.room;
        // Starts at 99 so that a returned 0 shows that MakeKey wrote it.
        uint64_t offset = 99;
        uint64_t length = 99;
        ASSERT_EQ(cache->MakeKey(c.descriptor, key, &keyLength, &offset, &length), c.rv) << c.key;
        // After a refusal for lack of room the outputs are not looked at.
        if (c.rv != CKR_OK)
            continue;
        std::string hex;
        CacheHexEncode(key, keyLength, hex);
        EXPECT_EQ(hex, c.key);
        EXPECT_EQ(offset, c.offset);
        EXPECT_EQ(length, c.length);
    }
}

// Characters with a meaning in paths become underscores, so no id can name a file outside the
// cache folder: "../x" turns into ".._x". An id also serves as the section name in the file, where
// a line end or "]" would end the header early, so such ids get no name.
TEST_F(CardCacheTest, CardIdsBecomeSafeFileNames)
{
    auto cache = NewCache();
    const std::string prefix = m_folder.Path() + "/~" + ProductIdentityPrefix();
    const struct
    {
        std::string id;
        const char* file; // null: no name
    } cases[] = {
        {"ATR:3B\\8F", "ATR_3B_8F"},
        {"\"*/:<>?\\|", "_________"},
        {"../x", ".._x"},
        {std::string(300, 'a'), nullptr},
        {"a\nb", nullptr},
        {"a]b", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases)
    {
        // Larger than the longest name allowed, so a refusal comes from the limit of 259 and not
        // from the buffer.
        char path[300] = "";
        const bool named = cache->GetCacheFileName(c.id.data(), c.id.size(), path, sizeof(path));
        EXPECT_EQ(named, c.file != nullptr) << c.id;
        if (c.file)
        {
            EXPECT_EQ(std::string(path), prefix + c.file + ".txt");
        }
    }
    // Up to 259 characters in all.
    const std::string fits(259 - (prefix.size() + 4), 'b');
    char path[300];
    EXPECT_TRUE(cache->GetCacheFileName(fits.data(), fits.size(), path, sizeof(path)));
    EXPECT_FALSE(cache->GetCacheFileName((fits + "b").data(), fits.size() + 1, path, sizeof(path)));

    ASSERT_EQ(Write(*cache, "ATR:3B\\8F", Named("k"), {7}), CKR_OK);
    EXPECT_TRUE(std::filesystem::exists(prefix + "ATR_3B_8F.txt"));
    EXPECT_NE(Slurp(prefix + "ATR_3B_8F.txt").find("[ATR:3B\\8F]"), std::string::npos)
        << "the section keeps the id";
}

// The first counter is only stored, the same one again changes nothing, and a different one drops
// the card's values and is stored in its place.
TEST_F(CardCacheTest, AKnownCounterDropsTheCardOnlyWhenItMoved)
{
    auto cache = NewCache();
    const std::string card = "c1";
    ASSERT_EQ(Write(*cache, card, Named("k"), {1}), CKR_OK);
    // The steps run in order on one cache, each starting from the counter the step before left
    // behind.
    const struct
    {
        uint32_t counter;
        bool dropped;
        const char* trace;
        const char* stored;
    } steps[] = {
        {5, false, "Cache - Update counter will be set", "UpdateCount=5"},
        {5, false, nullptr, "UpdateCount=5"},
        {CACHE_COUNTER_UNKNOWN, false, nullptr, "UpdateCount=5"}, // the last one given
        {6, true, "Cache - Card updated (00000005 != 00000006)", "UpdateCount=6"},
        {6, false, nullptr, "UpdateCount=6"},
    };
    for (const auto& step : steps)
    {
        // Taken before the check, because the value dropped at counter 6 is not written again and
        // is rightly still missing in the last step.
        const bool hadItem = Read(*cache, card, Named("k")) != "6";
        TraceCapture trace;
        EXPECT_EQ(cache->CheckUpdateCounter(card.data(), card.size(), step.counter), step.dropped)
            << step.counter;
        if (step.trace)
        {
            EXPECT_TRUE(trace.Contains(step.trace)) << trace.All();
        }
        EXPECT_NE(Slurp(CardFile(card)).find(step.stored), std::string::npos) << Slurp(CardFile(card));
        EXPECT_EQ(Read(*cache, card, Named("k")) != "6", hadItem && !step.dropped) << step.counter;
    }

    // Without the counter check nothing is dropped.
    Configure({{{"SmartCardReader", "CacheValidateCounter"}, "0"}});
    auto unchecked = NewCache();
    // Written again, as the steps above dropped the value.
    ASSERT_EQ(Write(*unchecked, card, Named("k"), {1}), CKR_OK);
    EXPECT_FALSE(unchecked->CheckUpdateCounter(card.data(), card.size(), 9));
    EXPECT_FALSE(unchecked->CheckUpdateCounter(card.data(), card.size(), CACHE_COUNTER_UNKNOWN));
    EXPECT_EQ(Read(*unchecked, card, Named("k")), "01");
}

// Without any stored counter the cache cannot tell whether the card changed, so the first check of
// a day drops it and later ones keep it. Days change at midnight UTC: the start is 10:00, so 14
// hours later the next day begins.
TEST_F(CardCacheTest, AnUnknownCounterDropsTheCardOnceADay)
{
    auto cache = NewCache();
    const std::string card = "c2";
    const struct
    {
        uint64_t at;
        bool dropped;
    } steps[] = {
        {kMorning, true},
        {kMorning + 3600, false},                // the same day
        {kMorning + 13 * 3600 + 59 * 60, false}, // 23:59 UTC
        {kMorning + 14 * 3600, true},            // the next day
        {kMorning + 15 * 3600, false},
    };
    for (const auto& step : steps)
    {
        g_now = step.at;
        // Each step writes the value again, so that a drop in an earlier step does not hide the
        // result of this one.
        ASSERT_EQ(Write(*cache, card, Named("k"), {1}), CKR_OK);
        EXPECT_EQ(cache->CheckUpdateCounter(card.data(), card.size(), CACHE_COUNTER_UNKNOWN), step.dropped)
            << step.at;
        EXPECT_EQ(Read(*cache, card, Named("k")), step.dropped ? "6" : "01") << step.at;
        EXPECT_EQ(Slurp(CardFile(card)).find("UpdateCount"), std::string::npos) << "nothing is stored";
    }
    // The list holds whole ids: a card whose id ends like another's is its own.
    ASSERT_FALSE(cache->IsResetToday("xc2", 3));
    EXPECT_TRUE(cache->IsResetToday("xc2", 3));
    EXPECT_FALSE(cache->IsResetToday("2", 1));
}

// The time a card is kept is the smaller of the two settings: validity 5 and acceptance 10 give 5
// minutes. An acceptance of 0 keeps nothing.
TEST_F(CardCacheTest, AnUnknownStatusIsAcceptedForTheConfiguredMinutes)
{
    const struct
    {
        const char* validity;
        const char* accept;
        uint64_t minutes; // how long a card is kept
    } configurations[] = {{"1440", "10", 10}, {"5", "10", 5}, {"1440", "0", 0}};
    for (const auto& configuration : configurations)
    {
        Configure({{{"SmartCardReader", "CacheValidity"}, configuration.validity},
                   {{"SmartCardReader", "CacheAcceptUnknown"}, configuration.accept}});
        auto cache = NewCache();
        g_now = kMorning;
        // The same object goes through all the calls, since the first sight recorded in it is what
        // the later ones measure from.
        CConfig loaded;
        ASSERT_TRUE(cache->LoadCardFile("u", 1, loaded));
        EXPECT_FALSE(cache->AcceptUnknownStatus(loaded)) << "the first sight is recorded";
        // The end of the time is excluded: with 10 minutes, 599 seconds are accepted and 600 are
        // not.
        for (const uint64_t after : {uint64_t{1}, configuration.minutes * 60 - 1, configuration.minutes * 60})
        {
            // With 0 minutes the second time of the list would wrap below zero and be a huge
            // number.
            if (configuration.minutes == 0)
                break;
            g_now = kMorning + after;
            EXPECT_EQ(cache->AcceptUnknownStatus(loaded), after < configuration.minutes * 60)
                << configuration.accept << " min, " << after << " s";
        }
    }

    // RemoveCard keeps the card while the status is accepted.
    Configure({{{"SmartCardReader", "CacheAcceptUnknown"}, "10"}});
    auto cache = NewCache();
    const struct
    {
        uint64_t after;
        bool kept;
    } steps[] = {{0, false}, {60, true}, {599, true}, {600, false}};
    // At 0 seconds the card is removed, yet at 60 it is kept: the record of the first sight must
    // survive the removal of the card's values.
    for (const auto& step : steps)
    {
        g_now = kMorning + step.after;
        ASSERT_EQ(Write(*cache, "u", Named("k"), {1}), CKR_OK);
        TraceCapture trace;
        ASSERT_EQ(cache->RemoveCard("u", 1, true), CKR_OK);
        EXPECT_EQ(cache->HasCard("u", 1), step.kept) << step.after;
        if (step.after == 60)
        {
            // One of the ten minutes has passed, so nine are left.
            EXPECT_TRUE(trace.Contains("Cache - Ignore reset (will accept unknown status for 9 min)"))
                << trace.All();
        }
    }
    ASSERT_EQ(Write(*cache, "u", Named("k"), {1}), CKR_OK);
    ASSERT_EQ(cache->RemoveCard("u", 1, false), CKR_OK);
    EXPECT_FALSE(cache->HasCard("u", 1));
}

// Decoding ends at the room, at the end of the text or, for DER, where the outer object ends. 3003
// announces 3 bytes after a head of 2, so 5 are taken; 308103 has a head of 3 and gives 6;
// 30820003 has a head of 4 and gives 7. What follows is dropped.
TEST_F(CardCacheTest, HexDecodingStopsAtRoomTextEndOrDerObject)
{
    const struct
    {
        const char* text;
        uint64_t room;
        bool der;
        bool ok;
        const char* bytes;
    } cases[] = {
        {"0aFf", 8, false, true, "0AFF"},
        {"0A0B0C", 2, false, true, "0A0B"},
        {"0A?B", 8, false, false, "0A"},
        {"0A0", 8, false, false, "0A"},
        {"300301020304FFFF", 16, true, true, "3003010203"},
        {"3081030102030405", 16, true, true, "308103010203"},
        {"30820003010203AA", 16, true, true, "30820003010203"},
        {"3003", 16, true, true, "3003"},              // shorter than a head: taken as it is
        {"3080000000", 16, true, false, "3080000000"}, // indefinite length
        {"1F81000000", 16, true, false, "1F81000000"}, // long tag form
    };
    for (const auto& c : cases)
    {
        uint8_t out[16] = {};
        // Also set when decoding fails: it then counts the bytes decoded before the fault, such as
        // the 0A of "0A?B".
        uint64_t length = c.room;
        TraceCapture trace;
        EXPECT_EQ(CacheHexDecode(c.text, std::strlen(c.text), out, &length, c.der), c.ok) << c.text;
        std::string hex;
        CacheHexEncode(out, length, hex);
        EXPECT_EQ(hex, c.bytes) << c.text;
        if (c.der && !c.ok)
        {
            EXPECT_TRUE(trace.Contains("Der - Invalid encoding")) << c.text;
        }
    }
}

TEST_F(CardCacheTest, TheDefaultFolderIsTheUsersOwnAndFilesAreOwnerOnly)
{
    ScopedTempFolder home;
    m_environment.Set("UVN_FOLDER_INTERNET_CACHE", home / "cache");
    // Folder paths looked up earlier are forgotten, so that the variable just set takes effect.
    HelperResetFolderCaches();
    // Takes away the CachePath of SetUp; otherwise the default folder would not be used.
    m_settings.clear();
    auto cache = NewCache();
    char folder[300];
    ASSERT_TRUE(cache->GetCacheFolder(folder, sizeof(folder)));
    const std::string expected = home / "cache" + "/" + ProductIdentityPrefix() + "/";
    EXPECT_EQ(std::string(folder), expected);
    ASSERT_EQ(Write(*cache, "card", Named("k"), {1}), CKR_OK);
    struct stat info
    {
    };
    ASSERT_EQ(stat(expected.c_str(), &info), 0);
    // The mask leaves only the permission bits, without the file type that st_mode also holds.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    const std::string file = expected + "~" + ProductIdentityPrefix() + "card.txt";
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // A folder of the user that others could write is made owner-only.
    ASSERT_EQ(chmod(expected.c_str(), 0777), 0);
    // A new cache object, so that the folder is examined afresh after its rights were widened.
    auto again = NewCache();
    ASSERT_TRUE(again->GetCacheFolder(folder, sizeof(folder)));
    ASSERT_EQ(stat(expected.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // The temporary home goes when the test ends, so its path must not stay remembered for later
    // tests.
    HelperResetFolderCaches();
}

TEST_F(CardCacheTest, ALinkInPlaceOfTheCardFileIsNotFollowed)
{
    const std::string victim = m_keys / "victim.txt";
    // A valid and fresh entry for the key "k": if the link were followed, the read would give CAFE
    // instead of failing.
    const std::string planted = "[card]\n6B=" + std::to_string(kMorning) + ":CAFE\n";
    std::ofstream(victim, std::ios::binary) << planted;
    ASSERT_EQ(symlink(victim.c_str(), CardFile("card").c_str()), 0);
    auto cache = NewCache();
    EXPECT_EQ(Read(*cache, "card", Named("k")), "6") << "the linked file is not read";
    ASSERT_EQ(Write(*cache, "card", Named("k"), {0x42}), CKR_OK);
    EXPECT_EQ(Slurp(victim), planted) << "nor written";
    EXPECT_EQ(Read(*cache, "card", Named("k")), "42") << "the content stays in memory";
}

// Covers a folder open to everyone, one that only the group may also write, and one with tight
// rights but another owner. In each case the cache goes on in memory alone.
TEST_F(CardCacheTest, ACachePathOthersOwnOrMayWriteIsNotUsed)
{
    const bool root = geteuid() == 0;
    const struct
    {
        mode_t mode;
        bool foreign;
    } cases[] = {{0777, false}, {0720, false}, {0700, true}};
    for (const auto& c : cases)
    {
        if (c.foreign && !root)
            continue; // only the system account can give a folder away
        ScopedTempFolder shared;
        ASSERT_EQ(chmod(shared.Path().c_str(), c.mode), 0);
        if (c.foreign)
        {
            // The id only has to differ from the account running the test, which is the system
            // account here.
            ASSERT_EQ(chown(shared.Path().c_str(), 65534, 65534), 0);
        }
        m_settings[{"SmartCardReader", "CachePath"}] = shared.Path();
        auto cache = NewCache();
        char folder[300];
        EXPECT_FALSE(cache->GetCacheFolder(folder, sizeof(folder))) << std::oct << c.mode;
        ASSERT_EQ(Write(*cache, "card", Named("k"), {0x42}), CKR_OK);
        EXPECT_TRUE(std::filesystem::is_empty(shared.Path())) << "nothing is written there";
        EXPECT_EQ(Read(*cache, "card", Named("k")), "42") << "the cache stays in memory";
        // A second cache finds nothing, which shows that the value lived in the first object only.
        EXPECT_EQ(Read(*NewCache(), "card", Named("k")), "6");
    }
}

TEST_F(CardCacheTest, PrivateItemsAreSealedWithTheUsersKey)
{
    const Bytes secret = {0x31, 0x32, 0x33, 0x34, 0x35, 0x36};
    auto refusing = NewCache();
    EXPECT_EQ(Write(*refusing, "card", Named("pin"), secret, true), CKR_FUNCTION_FAILED)
        << "CachePrivate is off";

    Configure({{{"SmartCardReader", "CachePrivate"}, "1"}});
    auto cache = NewCache();
    // Offset 1 leaves the first byte open for the part that is written later without the flag.
    ASSERT_EQ(Write(*cache, "card", Named("pin", 1, 6), secret, true), CKR_OK);
    const std::string text = Slurp(CardFile("card"));
    EXPECT_EQ(text.find("313233343536"), std::string::npos) << text;
    // After the time and the colon, "!" marks a value as sealed.
    EXPECT_NE(text.find(":!"), std::string::npos) << text;
    EXPECT_EQ(Read(*NewCache(), "card", Named("pin", 1, 6)), "313233343536")
        << "another object of the user reads it";

    // A part written later without the flag stays sealed with the rest.
    ASSERT_EQ(Write(*cache, "card", Named("pin", 0, 1), {0x30}), CKR_OK);
    // The searched text holds the new byte and the start of the old ones; finding it would mean
    // that the later write had stored the joined value in the clear.
    EXPECT_EQ(Slurp(CardFile("card")).find("30313233"), std::string::npos);
    EXPECT_EQ(Read(*cache, "card", Named("pin", 0, 7)), "30313233343536");

    // A sealed value that was altered reads as not cached.
    std::string altered = Slurp(CardFile("card"));
    // Skips 40 characters from the mark to land inside the sealed text.
    const size_t at = altered.find(":!") + 40;
    // Either way the character really changes and remains a hexadecimal digit, so the read has to
    // fail on the seal and not on the text's form.
    altered[at] = altered[at] == '0' ? '1' : '0';
    std::ofstream(CardFile("card"), std::ios::binary | std::ios::trunc) << altered;
    // Read through a new cache, because the one above may still hold the unaltered value in
    // memory.
    EXPECT_EQ(Read(*NewCache(), "card", Named("pin", 0, 7)), "6");
}

// Memory holds one card at a time: saving "two" displaces "one", and clearing the loaded file
// loses the last one too, since there is no file to read it from again.
TEST_F(CardCacheTest, WithoutDiskCacheOnlyTheLastSavedCardStaysInMemory)
{
    Configure({{{"SmartCard", "NoDiskCache"}, "1"}});
    auto cache = NewCache();
    ASSERT_EQ(Write(*cache, "one", Named("k"), {1}), CKR_OK);
    EXPECT_FALSE(std::filesystem::exists(CardFile("one")));
    EXPECT_EQ(Read(*cache, "one", Named("k")), "01");
    ASSERT_EQ(Write(*cache, "two", Named("k"), {2}), CKR_OK);
    EXPECT_EQ(Read(*cache, "two", Named("k")), "02");
    EXPECT_EQ(Read(*cache, "one", Named("k")), "6");
    cache->ClearLoadedFile();
    EXPECT_EQ(Read(*cache, "two", Named("k")), "6");
    EXPECT_TRUE(std::filesystem::is_empty(m_folder.Path()));
}

TEST_F(CardCacheTest, TwoProcessesShareOneCardFile)
{
    // The child reports only through the value it returns, 0 for success. Caches here are made
    // without the test clock, so both processes use the cache's own.
    ASSERT_EQ(RunInChild(
                  []
                  {
                      CCache cache;
                      return cache.WriteData("shared", 6, Named("child"),
                                             reinterpret_cast<const uint8_t*>("\x11"), 1, false) == CKR_OK
                                 ? 0
                                 : 1;
                  }),
              0);
    CCache cache;
    EXPECT_EQ(Read(cache, "shared", Named("child")), "11");
    // Must add to what the child wrote and not replace the file; the second child checks this by
    // reading both values.
    ASSERT_EQ(Write(cache, "shared", Named("parent"), {0x22}), CKR_OK);
    EXPECT_EQ(RunInChild(
                  [this]
                  {
                      CCache other;
                      return Read(other, "shared", Named("child")) == "11" &&
                                     Read(other, "shared", Named("parent")) == "22"
                                 ? 0
                                 : 1;
                  }),
              0);
}

} // namespace
