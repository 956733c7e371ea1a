#include "client/CCacheStore.h"
#include "der/crypto/CachedCardClient.h"
#include "der/crypto/CachedCardSettingRows.h"
#include "der/crypto/Protect.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/trace/TraceChannel.h"
#include "pkcs11/cards/CCache.h"
#include "platform/DataProtection.h"
#include "platform/NamedEvent.h"
#include "platform/NamedObjectFile.h"
#include "platform/SharedMemory.h"
#include "platform/support/NamedObjects.h"
#include "platform/support/TestEnvironment.h"
#include "support/CachedCardServer.h"
#include "support/GlobalSettings.h"
#include "support/SettingTableCheck.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

// Reads four bytes with the most significant first, the order in which sizes are put into the
// block: 00 00 00 08 gives 8. The caller must have four readable bytes at this place.
uint32_t BigEndian(const uint8_t* at)
{
    // The bytes are widened to unsigned 32 bits before the shift; as a plain int, a first byte of
    // 0x80 or more would be shifted into the sign bit.
    return (uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) | at[3];
}

// One request written by hand into the channel's block, as any process of
// the user could write it; the block as the server left it.
Bytes RawExchange(uint8_t command, uint8_t idLength, const std::string& id, uint32_t size,
                  const Bytes& data = {})
{
    SharedChannel channel;
    // Opened without creating it, so a missing server gives an empty answer and not a new channel
    // that nobody serves.
    if (!HelperOpenSharedChannel(CACHED_CARD_CHANNEL, false, &channel))
        return {};
    Bytes answer;
    // The lock is held from the first byte written until the answer is copied, because all clients
    // share the one block. If it is not gained in time, the answer stays empty too.
    if (SharedChannelLock(&channel, CACHED_CARD_TIMEOUT_MS))
    {
        auto* block = static_cast<uint8_t*>(SharedMemoryData(channel.memory));
        // The layout is command, id length, id, four bytes of size, data. With an id of 13
        // characters the size stands at offset 15 and the data begin at 19.
        block[0] = command;
        block[1] = idLength;
        std::memcpy(block + 2, id.data(), id.size());
        const size_t at = 2 + idLength;
        // The size is written as given and is not tied to the length of the data, so a caller can
        // announce more bytes than it supplies.
        block[at] = static_cast<uint8_t>(size >> 24);
        block[at + 1] = static_cast<uint8_t>(size >> 16);
        block[at + 2] = static_cast<uint8_t>(size >> 8);
        block[at + 3] = static_cast<uint8_t>(size);
        if (!data.empty())
            std::memcpy(block + at + 4, data.data(), data.size());
        // A reply left over from an earlier exchange that timed out would end the wait below at
        // once, so it is cleared before the request is signalled.
        NamedEventReset(channel.reply);
        NamedEventSet(channel.request);
        if (NamedEventWait(channel.reply, CACHED_CARD_TIMEOUT_MS))
            answer.assign(block, block + SHARED_CHANNEL_SIZE);
        // Cleared again before the lock is given up, so the next client does not take this reply
        // for its own.
        NamedEventReset(channel.reply);
        SharedChannelUnlock(&channel);
    }
    HelperCloseSharedChannel(&channel);
    return answer;
}

// The size a raw get answers for an id, and the data.
uint32_t RawGet(const std::string& id, Bytes* data = nullptr)
{
    // The answer's size overwrites the size field of the request, so it is found behind the id,
    // and the data follow four bytes later.
    const Bytes block = RawExchange(CACHED_CARD_GET, static_cast<uint8_t>(id.size()), id, 0);
    // All bits set stands for a failed exchange. It must differ from 0, which is a proper answer
    // for an item that is unknown or has no data.
    if (block.empty())
        return 0xFFFFFFFFu;
    const uint32_t size = BigEndian(&block[2 + id.size()]);
    if (data)
        data->assign(block.begin() + 6 + id.size(), block.begin() + 6 + id.size() + size);
    return size;
}

using ServiceSettings = CachedCardSettings;

// Waits until the channel cannot be opened any more (its server closed it).
bool ChannelGone()
{
    // 400 tries with pauses of 5 ms bound the wait to a little over two seconds, so a server that
    // never closes fails the test instead of hanging it.
    for (int i = 0; i < 400; ++i)
    {
        SharedChannel channel;
        if (!HelperOpenSharedChannel(CACHED_CARD_CHANNEL, false, &channel))
            return true;
        // Closed at once, so that this probe does not hold the channel open while it sleeps.
        HelperCloseSharedChannel(&channel);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// An id is the name, an underscore and the number in eight hex digits. An empty name becomes an
// asterisk, except with number 0, which gives the bare underscore. The longest id has 63
// characters: 54 letters and the 9 added ones just fit, while 55 letters would make 64 and are
// refused.
TEST(CachedCardItemIds, NamesNumbersAndTheirLimits)
{
    CheckSettingTable(cached_card_settings::kTable);
    const struct
    {
        std::string name;
        uint32_t number;
        bool made;
        const char* id;
    } cases[] = {
        {"1234", CACHED_CARD_PIN, true, "1234_01000001"},
        {"", CACHED_CARD_PIN, true, "*_01000001"},
        {"", 0, true, "_"},
        {"card", 0, true, "card_00000000"},
        {std::string(54, 'a'), 1, true, nullptr},
        {std::string(55, 'a'), 1, false, ""},
    };
    for (const auto& c : cases)
    {
        // Filled beforehand, so a refused name is seen to empty the buffer and not just to leave
        // it alone.
        char id[CACHED_CARD_ID_ROOM] = "x";
        EXPECT_EQ(HelperCachedCardItemId(c.name.c_str(), c.name.size(), c.number, id, sizeof(id)), c.made)
            << c.name;
        // A null id in the table asks for the expected text to be built here, which saves spelling
        // out the 54 letters.
        const std::string expected = c.id ? c.id : c.made ? c.name + "_00000001" : "";
        EXPECT_EQ(std::string(id), expected) << c.name;
    }
}

// Members are built in the order of declaration and destroyed in reverse, so the settings are in
// place before the server starts and are still there when it ends. Keep this order.
class CachedCardServiceTest : public testing::Test
{
protected:
    // A fatal failure in the set-up keeps the test body from running without a server.
    void SetUp() override { ASSERT_TRUE(m_server.Running()); }

    ServiceSettings m_settings;
    CachedCardServerProcess m_server;
};

// The pad fills the value up to the next multiple of 8, and its bytes hold its own length. Five
// characters get three bytes of 3; eight characters get a whole further block of eight bytes of 8,
// so there is a pad to remove even when the value already fits.
TEST_F(CachedCardServiceTest, ItemsArePaddedAndProtectedOnTheWay)
{
    ASSERT_TRUE(HelperIsCachedCardAvailable());
    const struct
    {
        std::string value;
        uint32_t sent;
    } cases[] = {{"12345", 8}, {"12345678", 16}, {"", 8}, {std::string(100, 'x'), 104}};
    for (const auto& c : cases)
    {
        // Naming the card after the length gives each case an item of its own: card5, card8, card0
        // and card100. The check after the loop relies on card5.
        const std::string card = "card" + std::to_string(c.value.size());
        ASSERT_TRUE(
            HelperCachedCardSend(card.data(), card.size(), CACHED_CARD_PIN, c.value.data(), c.value.size()));
        // The server holds the padded block, protected under the item id.
        const std::string id = card + "_01000001";
        Bytes held;
        ASSERT_EQ(RawGet(id, &held), c.sent) << c.value;
        // The false in front selects unprotecting, which works in place, so the value and its pad
        // can be compared directly afterwards.
        ASSERT_TRUE(HelperProtectBuffer(false, id.data(), id.size(), held.data(), held.size(), false));
        const uint8_t pad = static_cast<uint8_t>(c.sent - c.value.size());
        EXPECT_EQ(std::string(held.begin(), held.begin() + c.value.size()), c.value);
        // Bytes(pad, pad) is that many copies of the same number, such as 3, 3, 3. Braces would
        // make a vector of two elements instead.
        EXPECT_EQ(Bytes(held.begin() + c.value.size(), held.end()), Bytes(pad, pad)) << c.value;

        uint8_t* data = nullptr;
        // A wrong start value shows that the size is really written, also for the empty value.
        size_t size = 99;
        ASSERT_TRUE(HelperCachedCardRequest(card.data(), card.size(), CACHED_CARD_PIN, &data, &size));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(data), size), c.value);
        delete[] data;
        char text[200];
        // The text call treats an empty value as a failure although the request above succeeds
        // with it; the buffer still ends up as an empty string.
        EXPECT_EQ(HelperCachedCardGetText(card.c_str(), CACHED_CARD_PIN, text, sizeof(text)),
                  !c.value.empty());
        EXPECT_EQ(std::string(text), c.value);
    }
    // A text that does not fit the buffer is not copied.
    char small[4];
    // Five characters and the terminator need six bytes, and the buffer has four.
    EXPECT_FALSE(HelperCachedCardGetText("card5", CACHED_CARD_PIN, small, sizeof(small)));
}

// The parts work on one store, so the sends at the top decide the later results: two PIN items and
// one user item make the count of three.
TEST_F(CachedCardServiceTest, GetsListsAndTheLimitOfWhatIsSent)
{
    for (const char* card : {"1111", "2222"})
        ASSERT_TRUE(HelperCachedCardSend(card, 4, CACHED_CARD_PIN, "pin", 3));
    ASSERT_TRUE(HelperCachedCardSend("3333", 4, CACHED_CARD_USER, "user", 4));

    {
        TraceCapture trace;
        // A pointer that must never be used and a size of 99 show that both outputs are cleared
        // when there is nothing to return.
        uint8_t* data = reinterpret_cast<uint8_t*>(1);
        size_t size = 99;
        // An unknown id is still a successful exchange. A caller has to look at the outputs to
        // tell it from an item that was found.
        EXPECT_TRUE(HelperCachedCardRequest("9999", 4, CACHED_CARD_PIN, &data, &size)) << "an unknown id";
        EXPECT_EQ(data, nullptr);
        EXPECT_EQ(size, 0u);
        EXPECT_TRUE(trace.Contains("Helper - No response"));
    }
    {
        // The cards that have a PIN item.
        uint8_t* data = nullptr;
        size_t size = 0;
        ASSERT_TRUE(HelperCachedCardRequest(nullptr, 0, CACHED_CARD_PIN, &data, &size));
        ASSERT_NE(data, nullptr);
        // The ten characters are followed by a zero byte that belongs to the answer, hence the
        // explicit length of 11. Card 3333 is not listed, as it only has a user item.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(data), size), std::string("1111;2222;", 11));
        delete[] data;
    }
    // The list command answers the number of items in the block's first bytes.
    const std::string all = "*_FFFFFFFF";
    const Bytes listed = RawExchange(CACHED_CARD_LIST, static_cast<uint8_t>(all.size()), all, 8, Bytes(8));
    ASSERT_FALSE(listed.empty());
    // The count stands at offset 0, over the command byte, unlike the size of a get, which stands
    // behind the id.
    EXPECT_EQ(BigEndian(listed.data()), 3u);
    EXPECT_TRUE(HelperCachedCardSend(nullptr, 0, CACHED_CARD_ALL, "\0\0\0\0", 4));

    const struct
    {
        size_t size;
        // The limit applies to the padded size. The maximum is 261884: five less is 261879 and
        // pads to 261880, which fits, while four less is 261880, already a multiple of 8, and
        // grows by a whole block to 261888.
        bool sent;
    } limits[] = {{CACHED_CARD_DATA_MAX - 5, true}, {CACHED_CARD_DATA_MAX - 4, false}};
    for (const auto& limit : limits)
    {
        TraceCapture trace;
        const Bytes big(limit.size, 0x5A);
        EXPECT_EQ(HelperCachedCardSend("big", 3, 7, big.data(), big.size()), limit.sent) << limit.size;
        EXPECT_EQ(trace.Contains("Helper - Cache data too big (261888 > 261884)"), !limit.sent);
    }
    uint8_t* data = nullptr;
    size_t size = 0;
    // The refused send did not disturb the item stored before it, so the smaller size comes back.
    ASSERT_TRUE(HelperCachedCardRequest("big", 3, 7, &data, &size));
    EXPECT_EQ(size, CACHED_CARD_DATA_MAX - 5);
    delete[] data;
}

// Raw requests go past the checks of the client helpers, so what is tested here are the limits
// that the server keeps by itself.
TEST_F(CachedCardServiceTest, RawRequestsAreReadWithinTheirBounds)
{
    ASSERT_TRUE(HelperCachedCardSend("4444", 4, CACHED_CARD_USER, "name", 4));
    // A store of size 0 resets the item: it stays, without data.
    ASSERT_FALSE(RawExchange(CACHED_CARD_STORE, 13, "4444_04000001", 0).empty());
    EXPECT_EQ(RawGet("4444_04000001"), 0u);
    char text[16] = "x";
    EXPECT_FALSE(HelperCachedCardGetText("4444", CACHED_CARD_USER, text, sizeof(text)));
    EXPECT_STREQ(text, "");
    // A new id stored with size 0 is not added.
    ASSERT_FALSE(RawExchange(CACHED_CARD_STORE, 6, "new_01", 0).empty());
    const std::string all = "*_FFFFFFFF";
    // The one item is the emptied user name, so the count also shows that new_01 was not added.
    EXPECT_EQ(BigEndian(RawExchange(CACHED_CARD_LIST, 10, all, 0).data()), 1u);

    // An id length of 200: the server keeps the first 63 characters.
    const std::string longId(200, 'L');
    ASSERT_FALSE(RawExchange(CACHED_CARD_STORE, 200, longId, 8, Bytes(8, 1)).empty());
    EXPECT_EQ(RawGet(longId.substr(0, 63)), 8u);
    // A size that would reach past the block with a long id is not taken.
    const std::string farId(255, 'F');
    // Behind an id of 255 bytes the data would begin at offset 2 + 255 + 4 = 261, which leaves too
    // little room for data of the largest size.
    ASSERT_FALSE(RawExchange(CACHED_CARD_STORE, 255, farId, CACHED_CARD_DATA_MAX).empty());
    // An unknown id gives 0 as well, so it is the count of 2 on the next line that shows that
    // nothing was added.
    EXPECT_EQ(RawGet(farId.substr(0, 63)), 0u);
    EXPECT_EQ(BigEndian(RawExchange(CACHED_CARD_LIST, 10, all, 0).data()), 2u);
    // An unknown command is answered and changes nothing.
    EXPECT_FALSE(RawExchange(0x42, 0, "", 0).empty());
    EXPECT_EQ(RawGet(longId.substr(0, 63)), 8u);
}

TEST_F(CachedCardServiceTest, TheStopCommandEndsTheServer)
{
    ASSERT_TRUE(HelperIsCachedCardAvailable());
    EXPECT_TRUE(HelperStopCachedCardServer(nullptr));
    // Without this wait the availability check below would race with the server closing its
    // channel.
    EXPECT_TRUE(ChannelGone());
    EXPECT_FALSE(HelperIsCachedCardAvailable());
    uint8_t* data = nullptr;
    size_t size = 0;
    // With no server the request itself fails, unlike an unknown id on a running server, which
    // succeeds with empty outputs.
    EXPECT_FALSE(HelperCachedCardRequest("1111", 4, CACHED_CARD_PIN, &data, &size));
}

TEST_F(CachedCardServiceTest, TheChannelObjectsAreTheUsersOwn)
{
    char name[256];
    char object[256];
    ASSERT_TRUE(HelperSharedObjectName(CACHED_CARD_CHANNEL, "3", name, sizeof(name)));
    ASSERT_TRUE(NamedObjectFileName("memory", name, object, sizeof(object)));
    // The user id is part of every object name, so another user's process
    // opens other objects; the objects are owner-only.
    EXPECT_NE(std::string(object).find("." + std::to_string(geteuid()) + "."), std::string::npos) << object;
    int found = 0;
    // The process id in the prefix limits the search to the objects of this test run.
    for (const std::string& file : NamedObjectTestFiles("T" + std::to_string(getpid()) + "-"))
    {
        if (file.find("CachedCard") == std::string::npos)
            continue;
        struct stat info
        {
        };
        ASSERT_EQ(stat(NamedObjectTestPath("/" + file).c_str(), &info), 0);
        // The mask 077 keeps the permission bits of group and others, which must all be clear.
        EXPECT_EQ(info.st_mode & 077, 0u) << file;
        EXPECT_EQ(info.st_uid, geteuid()) << file;
        ++found;
    }
    // The lower bound also catches a search that matched nothing, in which case the checks in the
    // loop would never have run.
    EXPECT_GE(found, 4);
}

// The configuration of the card caches in the tests below: the service is
// used, the disk is not, so what one cache object reads of another's data
// came through the service.
uint64_t g_now = 1797501600;
// Time stands still unless a test changes g_now, so a pause of seconds can be tested without
// waiting.
uint64_t TestClock()
{
    return g_now;
}

TEST(CardCacheService, CardFilesAndTheSharedPinGoThroughTheService)
{
    ServiceSettings settings({{{"SingleSignOn", "UseCache"}, "1"}, {{"SmartCard", "NoDiskCache"}, "1"}});
    ScopedTempFolder keys;
    ScopedEnvironment environment;
    environment.Set(DATA_PROTECTION_FOLDER_VARIABLE, keys.Path());
    {
        CachedCardServerProcess server;
        ASSERT_TRUE(server.Running());
        CCache writer;
        ASSERT_TRUE(writer.IsServiceAvailable());
        const char key[] = "cert";
        // The descriptor points at the key's bytes, so the key has to live as long as it does. The
        // 4 is the length without the terminator.
        const CacheKeyDescriptor descriptor = {4, reinterpret_cast<const uint8_t*>(key), 0, 0};
        const uint8_t cert[] = {0x30, 0x03, 0x02, 0x01, 0x05};
        ASSERT_EQ(writer.WriteData("card", 4, descriptor, cert, sizeof(cert), false), CKR_OK);
        ASSERT_EQ(writer.SetServiceNumber("card", 4, CACHE_SERVICE_PIN, 0x31323334u), CKR_OK);

        CCache reader;
        uint8_t out[16];
        // Holds the room in the buffer before the call and the bytes read after it, which is why
        // the comparison stops at it.
        uint64_t length = sizeof(out);
        ASSERT_EQ(reader.ReadData("card", 4, descriptor, out, &length, true), CKR_OK);
        EXPECT_EQ(Bytes(out, out + length), Bytes(cert, cert + sizeof(cert)));
        EXPECT_TRUE(reader.HasCard("card", 4));
        uint32_t pin = 0;
        ASSERT_EQ(reader.GetServiceNumber("card", 4, CACHE_SERVICE_PIN, &pin), CKR_OK);
        EXPECT_EQ(pin, 0x31323334u);
        // Any other length than 4 is not a number.
        ASSERT_EQ(writer.SetServiceValue("card", 4, 5, cert, 3), CKR_OK);
        EXPECT_EQ(reader.GetServiceNumber("card", 4, 5, &pin), CKR_FUNCTION_FAILED);
        // A card without any value gives the same error as a value of the wrong length.
        EXPECT_EQ(reader.GetServiceNumber("none", 4, CACHE_SERVICE_PIN, &pin), CKR_FUNCTION_FAILED);
        // A value too big for the service is refused; the service stays in use.
        const Bytes big(CACHED_CARD_DATA_MAX, 1);
        // Even the maximum itself is too big, as the pad would raise its 261884 bytes to 261888.
        EXPECT_EQ(writer.SetServiceValue("card", 4, 6, big.data(), big.size()), CKR_FUNCTION_FAILED);
        EXPECT_TRUE(writer.IsServiceAvailable());
        EXPECT_TRUE(HelperStopCachedCardServer(nullptr));
        EXPECT_TRUE(ChannelGone());
    }

    // A service that does not answer is left alone for 10 seconds.
    CCache cache;
    // Set before the first call fails, because the pause is measured from the time of that
    // failure.
    cache.SetClock(TestClock);
    uint8_t buffer[8];
    uint64_t length = sizeof(buffer);
    TraceCapture trace;
    EXPECT_EQ(cache.GetServiceValue("card", 4, 0, buffer, &length), CKR_FUNCTION_FAILED);
    EXPECT_TRUE(trace.Contains("Cache - Service not responding"));
    // The pause still holds at second 9 and is over at second 10. No server runs at that point, so
    // being available means only that the cache will try again, not that anything answered.
    const struct
    {
        uint64_t after;
        bool available;
    } steps[] = {{0, false}, {9, false}, {10, true}};
    for (const auto& step : steps)
    {
        g_now = 1797501600 + step.after;
        EXPECT_EQ(cache.IsServiceAvailable(), step.available) << step.after;
    }
}

// A stand-in server that answers one request with a given size and data.
class FakeServer
{
public:
    FakeServer(uint32_t size, Bytes data) : m_size(size), m_data(std::move(data))
    {
        // The channel is created before the constructor returns, so a client started afterwards
        // finds it. The thread is started only if that worked.
        m_open = HelperOpenSharedChannel(CACHED_CARD_CHANNEL, true, &m_channel);
        if (m_open)
            m_thread = std::thread([this] { Serve(); });
    }
    ~FakeServer()
    {
        // Joined before the channel is closed, since the thread uses its memory and events until
        // it returns.
        if (m_thread.joinable())
            m_thread.join();
        HelperCloseSharedChannel(&m_channel);
    }
    bool Open() const { return m_open; }

private:
    // Serves a single request and ends. If none comes within two seconds it ends without an
    // answer, which also bounds the join in the destructor.
    void Serve()
    {
        if (!NamedEventWait(m_channel.request, 2000))
            return;
        auto* block = static_cast<uint8_t*>(SharedMemoryData(m_channel.memory));
        // The second byte of the request is the id length, so the answer lands on the request's
        // own size field, where the client reads it.
        uint8_t* size = block + 2 + block[1];
        size[0] = static_cast<uint8_t>(m_size >> 24);
        size[1] = static_cast<uint8_t>(m_size >> 16);
        size[2] = static_cast<uint8_t>(m_size >> 8);
        size[3] = static_cast<uint8_t>(m_size);
        if (!m_data.empty())
            std::memcpy(size + 4, m_data.data(), m_data.size());
        // The request is cleared before the reply wakes the client, which then finds it already
        // taken.
        NamedEventReset(m_channel.request);
        NamedEventSet(m_channel.reply);
    }

    uint32_t m_size;
    Bytes m_data;
    SharedChannel m_channel;
    bool m_open = false;
    std::thread m_thread;
};

TEST(CachedCardReplies, SizesAndPadsFromTheServerAreChecked)
{
    ServiceSettings settings;
    Bytes wrongPad(16, 0);
    // These sixteen zero bytes are protected correctly under the right id, so unprotecting them
    // works and only the pad is wrong: its last byte is 0, while a pad has 1 to 8 bytes.
    ASSERT_TRUE(HelperProtectBuffer(true, "card_00000001", 13, wrongPad.data(), wrongPad.size(), false));
    // The first size is one above the maximum, and the second shows up as -1 in the trace. Twelve
    // bytes are no multiple of 8 and so cannot be a padded block. Only size 0 counts as answered.
    const struct
    {
        uint32_t size;
        Bytes data;
        bool answered;
        const char* trace;
    } cases[] = {
        {CACHED_CARD_DATA_MAX + 1, {}, false, "Helper - Bad response (261885 bytes)"},
        {0xFFFFFFFFu, {}, false, "Helper - Bad response (-1 bytes)"},
        {16, Bytes(16, 0x77), false, "Helper - Unprotect failed (bad response)"},
        {16, wrongPad, false, "Helper - Unprotect failed (bad response)"},
        {12, Bytes(12, 0), false, "Helper - Unprotect failed"},
        {0, {}, true, "Helper - No response"},
    };
    for (const auto& c : cases)
    {
        // Lives for one pass of the loop, so its channel is closed before the next case creates it
        // again.
        FakeServer server(c.size, c.data);
        ASSERT_TRUE(server.Open());
        TraceCapture trace;
        uint8_t* data = nullptr;
        size_t size = 0;
        EXPECT_EQ(HelperCachedCardRequest("card", 4, 1, &data, &size), c.answered) << c.trace;
        EXPECT_EQ(data, nullptr);
        EXPECT_TRUE(trace.Contains(c.trace)) << trace.All();
    }
}

// The two flags make the overlap certain: the server's thread raises g_held inside a request and
// stays there until the test raises g_release.
std::atomic<bool> g_held{false};
std::atomic<bool> g_release{false};
void HoldRequest(uint8_t)
{
    g_held = true;
    while (!g_release.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

TEST(CachedCardServerStop, AThreadThatDoesNotEndInTimeKeepsItsRecord)
{
    ServiceSettings settings;
    CCacheStore* store = nullptr;
    ASSERT_TRUE(HelperStartCachedCardServer(&store));
    // Sent before the hook is set, as it would be held up as well afterwards.
    ASSERT_TRUE(HelperCachedCardSend("card", 4, CACHED_CARD_PIN, "1234", 4));
    HelperSetCachedCardServerHook(HoldRequest);
    // The request blocks as long as the server is held, so it needs a thread of its own while the
    // test goes on to the stop.
    std::thread client(
        []
        {
            uint8_t* data = nullptr;
            size_t size = 0;
            HelperCachedCardRequest("card", 4, CACHED_CARD_PIN, &data, &size);
            delete[] data;
        });
    // Without this wait the stop could come before the request and find an idle server, which ends
    // in time.
    while (!g_held.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The thread is inside a request: the stop gives up on it and leaves
    // it the record, which it still uses to answer and to clean up.
    EXPECT_FALSE(HelperStopCachedCardServer(store));
    // Has to come before the join, because the client may still be waiting for the reply that is
    // held back.
    g_release = true;
    client.join();
    EXPECT_TRUE(ChannelGone());
    HelperSetCachedCardServerHook(nullptr);

    // A server that is idle ends within the stop's wait.
    ASSERT_TRUE(HelperStartCachedCardServer(&store));
    EXPECT_TRUE(HelperStopCachedCardServer(store));
    EXPECT_TRUE(ChannelGone());
}

} // namespace
