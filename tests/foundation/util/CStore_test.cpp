/*
 * Checks CStore, a table that hands out numeric handles for item pointers, counts holds through
 * Acquire and Release, and disposes of removed items. CountingStore records each OnRemove call,
 * which lets the tests prove that an item is disposed of exactly once: on removal when nobody
 * holds it, otherwise at the last release. The items are just addresses in g_items, whose contents
 * are not used, so disposal frees nothing.
 */
#include "foundation/util/CStore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

namespace
{

// Counts how often each item is disposed of; optionally removes a dependent
// item from inside OnRemove, as stores with linked objects do.
class CountingStore : public CStore
{
public:
    // Clears here and not in the base destructor, because by then virtual calls would no longer
    // reach this class's OnRemove.
    ~CountingStore() override { Clear(true); }

    std::map<void*, int> disposed;
    std::map<void*, void*> dependent;

    // Sums the counts instead of taking the map's size, since looking up an item with [] in a test
    // adds an entry of 0.
    int Disposals() const
    {
        int total = 0;
        for (const auto& [item, count] : disposed)
            total += count;
        return total;
    }

    using CStore::GetKeyText;
    using CStore::SetKeyText;

protected:
    // Counts first and then calls back into the store, so the store must allow RemoveItem from
    // within a disposal.
    void OnRemove(void* item) override
    {
        ++disposed[item];
        auto link = dependent.find(item);
        if (link != dependent.end())
            RemoveItem(link->second);
    }
};

int g_items[2000];

void* Item(int i)
{
    return &g_items[i];
}

TEST(CStoreTest, HandlesRotateAndWrap)
{
    CStore store;
    CK_ULONG h = 0;
    ASSERT_EQ(store.Add(Item(0), &h), CKR_OK);
    EXPECT_EQ(h, 1u);
    store.Remove(1);
    ASSERT_EQ(store.Add(Item(1), &h), CKR_OK);
    EXPECT_EQ(h, 2u) << "a freed handle is not given out again at once";

    CStore small;
    ASSERT_EQ(small.Create(10, 12), CKR_OK);
    std::vector<CK_ULONG> got;
    for (int i = 0; i < 3; ++i)
    {
        ASSERT_EQ(small.Add(Item(i), &h), CKR_OK);
        got.push_back(h);
    }
    EXPECT_EQ(got, (std::vector<CK_ULONG>{10, 11, 12}));
    // The last handle given out was 12, so the search wraps to 10, finds it in use and takes 11.
    small.Remove(11);
    ASSERT_EQ(small.Add(Item(3), &h), CKR_OK);
    EXPECT_EQ(h, 11u) << "the only free handle, found after wrapping";
    EXPECT_EQ(small.Add(Item(4), &h), CKR_HOST_MEMORY);
    EXPECT_FALSE(small.Contains(9));
    EXPECT_FALSE(small.Contains(13));
}

TEST(CStoreTest, FullTableAndInvalidHandles)
{
    CountingStore store;
    CK_ULONG h = 0;
    // A store without a call to Create holds 1000 items under the handles 1 to 1000.
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(store.Add(Item(i), &h), CKR_OK) << i;
    EXPECT_EQ(h, 1000u);
    EXPECT_EQ(store.Count(), 1000u);
    EXPECT_EQ(store.Add(Item(1000), &h), CKR_HOST_MEMORY);

    // Zero, one past the end and the largest possible value. The item pointer starts out set, so
    // the null check proves that a failed Acquire clears it.
    for (CK_ULONG bad : {CK_ULONG(0), CK_ULONG(1001), ~CK_ULONG(0)})
    {
        void* item = Item(0);
        EXPECT_FALSE(store.Contains(bad));
        EXPECT_FALSE(store.Acquire(bad, &item));
        EXPECT_EQ(item, nullptr);
        store.Remove(bad);
        store.Release(bad);
    }
    EXPECT_EQ(store.Count(), 1000u);
    EXPECT_EQ(store.Disposals(), 0);
    EXPECT_EQ(store.Add(nullptr, &h), CKR_ARGUMENTS_BAD);

    store.Remove(500);
    ASSERT_EQ(store.Add(Item(1000), &h), CKR_OK);
    EXPECT_EQ(h, 500u);
}

// Two Acquires make two holds. Remove takes the place of one Release, so a holder that removes an
// item must not release it as well. The handle is invalid from then on, yet the item stays in the
// table until the second holder lets go.
TEST(CStoreTest, RemovedWhileHeldIsDisposedOnceAtLastRelease)
{
    CountingStore store;
    CK_ULONG h = 0;
    ASSERT_EQ(store.Add(Item(7), &h), CKR_OK);
    void* a = nullptr;
    void* b = nullptr;
    ASSERT_TRUE(store.Acquire(h, &a));
    ASSERT_TRUE(store.Acquire(h, &b));
    EXPECT_EQ(a, Item(7));

    store.Remove(h); // the first holder gives up its reference
    EXPECT_EQ(store.Disposals(), 0);
    EXPECT_FALSE(store.Contains(h));
    void* c = nullptr;
    EXPECT_FALSE(store.Acquire(h, &c));
    EXPECT_TRUE(store.ContainsItem(Item(7)));
    EXPECT_EQ(store.Count(), 0u);

    store.Release(h);
    EXPECT_EQ(store.disposed[Item(7)], 1);
    EXPECT_FALSE(store.ContainsItem(Item(7)));
    // Once the item is gone, further calls with its old handle must not dispose of it again.
    store.Release(h);
    store.Remove(h);
    EXPECT_EQ(store.Disposals(), 1);

    ASSERT_EQ(store.Add(Item(8), &h), CKR_OK);
    store.Remove(h);
    EXPECT_EQ(store.disposed[Item(8)], 1) << "unreferenced items go at once";
}

TEST(CStoreTest, RemoveItemAndClear)
{
    CountingStore store;
    CK_ULONG h1 = 0, h2 = 0, h3 = 0;
    ASSERT_EQ(store.Add(Item(1), &h1), CKR_OK);
    ASSERT_EQ(store.Add(Item(2), &h2), CKR_OK);
    ASSERT_EQ(store.Add(Item(3), &h3), CKR_OK);
    EXPECT_EQ(store.RemoveItem(Item(9)), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(store.RemoveItem(Item(1)), CKR_OK);
    EXPECT_EQ(store.disposed[Item(1)], 1);
    EXPECT_FALSE(store.Contains(h1));
    EXPECT_EQ(store.Count(), 3u) << "removal by item keeps the used count";

    void* held = nullptr;
    ASSERT_TRUE(store.Acquire(h2, &held));
    // Without the all flag, item 3 goes at once, while the held item 2 only loses its handle and
    // follows on Release.
    EXPECT_EQ(store.Clear(false), CKR_OK);
    EXPECT_EQ(store.disposed[Item(3)], 1);
    EXPECT_EQ(store.disposed[Item(2)], 0) << "a held item waits for its release";
    EXPECT_FALSE(store.Contains(h2));
    store.Release(h2);
    EXPECT_EQ(store.disposed[Item(2)], 1);

    ASSERT_EQ(store.Add(Item(4), &h1), CKR_OK);
    ASSERT_TRUE(store.Acquire(h1, &held));
    store.Clear(true);
    EXPECT_EQ(store.disposed[Item(4)], 1) << "the all flag disposes of held items too";
    // A holder may still release after the store was cleared under it; the total stays at 4, one
    // disposal for each item added.
    store.Release(h1);
    EXPECT_EQ(store.Disposals(), 4);
}

TEST(CStoreTest, OnRemoveMayRemoveAnotherItem)
{
    CountingStore store;
    CK_ULONG key = 0, pub = 0;
    ASSERT_EQ(store.Add(Item(1), &key), CKR_OK);
    ASSERT_EQ(store.Add(Item(2), &pub), CKR_OK);
    store.dependent[Item(1)] = Item(2);
    store.dependent[Item(2)] = Item(1); // a cycle must not dispose twice
    // Disposing of item 1 removes item 2, whose disposal asks for item 1 again. That inner call
    // must find item 1 already out of the table, or the recursion would not end.
    store.Remove(key);
    EXPECT_EQ(store.disposed[Item(1)], 1);
    EXPECT_EQ(store.disposed[Item(2)], 1);
    EXPECT_FALSE(store.Contains(pub));
}

TEST(CStoreTest, EnumerationInHandleOrder)
{
    CStore store;
    ASSERT_EQ(store.Create(1, 5), CKR_OK);
    CK_ULONG h = 0;
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(store.Add(Item(i), &h), CKR_OK); // 1, 2, 3
    // Handle 1 is freed but comes up again only after 4 and 5, so Item(5) lands in front of the
    // older items. After handle 3 is removed the table reads 1: Item(5), 2: Item(1), 4: Item(3),
    // 5: Item(4).
    store.Remove(1);
    for (int i = 3; i < 6; ++i)
        ASSERT_EQ(store.Add(Item(i), &h), CKR_OK); // 4, 5, then 1 again
    EXPECT_EQ(h, 1u);
    store.Remove(3);

    std::vector<CK_ULONG> visited;
    // Next takes 0 as the start and returns 0 at the end, which works because 0 is not a valid
    // handle.
    for (CK_ULONG at = store.Next(0); at; at = store.Next(at))
        visited.push_back(at);
    EXPECT_EQ(visited, (std::vector<CK_ULONG>{1, 2, 4, 5}));

    std::vector<void*> items;
    std::vector<CK_ULONG> handles;
    CK_ULONG position = 0;
    // NextEntry moves the position to the handle of the item it returns, so the position doubles
    // as the handle list.
    while (void* item = store.NextEntry(&position))
    {
        items.push_back(item);
        handles.push_back(position);
    }
    EXPECT_EQ(handles, visited);
    EXPECT_EQ(items, (std::vector<void*>{Item(5), Item(1), Item(3), Item(4)}));
    EXPECT_EQ(position, 5u) << "after as many entries as are used, the position stays";

    void* probe = nullptr;
    // A balanced Acquire and Release must leave handle 2 in the enumeration.
    ASSERT_TRUE(store.Acquire(2, &probe));
    store.Release(2);
    store.Remove(5);
    position = 0;
    EXPECT_EQ(store.NextEntry(&position), Item(5));
    EXPECT_EQ(store.NextEntry(&position), Item(1));
    EXPECT_EQ(store.NextEntry(&position), Item(3));
    EXPECT_EQ(position, 4u);
    EXPECT_EQ(store.Next(0), 1u);

    CStore empty;
    EXPECT_EQ(empty.Next(0), 0u);
    position = 0;
    EXPECT_EQ(empty.NextEntry(&position), nullptr);
}

TEST(CStoreTest, OwnRangeAndKeyText)
{
    CountingStore store;
    // A range of 129 handles that starts far from 1, so mixing up handle and table index would
    // show.
    ASSERT_EQ(store.Create(65537, 65665), CKR_OK);
    // A range whose end lies before its start is refused, and the store must be usable again after
    // the next valid Create.
    EXPECT_EQ(store.Create(5, 4), CKR_HOST_MEMORY);
    EXPECT_FALSE(store.Contains(1));
    ASSERT_EQ(store.Create(65537, 65665), CKR_OK);
    CK_ULONG h = 0;
    ASSERT_EQ(store.Add(Item(1), &h), CKR_OK);
    EXPECT_EQ(h, 65537u);
    EXPECT_FALSE(store.Contains(65536));
    CK_ULONG index = 99;
    EXPECT_TRUE(store.Lookup(h, &index));
    // The index counts from the start of the range: 65537 - 65537 = 0.
    EXPECT_EQ(index, 0u);

    char key[64];
    EXPECT_TRUE(store.SetKeyText(h, "20190101000000Z-and-more-than-23"));
    EXPECT_TRUE(store.GetKeyText(h, key, sizeof(key)));
    // The text is cut to 23 characters: the 15 of the time stamp and 8 more.
    EXPECT_STREQ(key, "20190101000000Z-and-mor");
    EXPECT_FALSE(store.SetKeyText(h + 1, "x"));
    store.Remove(h);
    EXPECT_FALSE(store.GetKeyText(h, key, sizeof(key)));
    // A failed read empties the caller's buffer, so the earlier text does not linger.
    EXPECT_STREQ(key, "");
}

// Four threads acquire and release 64 handles in 200 rounds while the main thread removes them
// all. Acquire may fail at any point once a handle is removed, but whenever it succeeds the item
// must be there.
TEST(CStoreTest, ConcurrentHoldersDisposeOnce)
{
    CountingStore store;
    std::vector<CK_ULONG> handles(64);
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(store.Add(Item(i), &handles[i]), CKR_OK);
    std::atomic<bool> go{false};
    std::vector<std::thread> users;
    for (int t = 0; t < 4; ++t)
    {
        users.emplace_back(
            [&]
            {
                while (!go)
                    std::this_thread::yield();
                for (int round = 0; round < 200; ++round)
                    for (CK_ULONG h : handles)
                    {
                        void* item = nullptr;
                        if (store.Acquire(h, &item))
                        {
                            EXPECT_NE(item, nullptr);
                            store.Release(h);
                        }
                    }
            });
    }
    go = true;
    for (CK_ULONG h : handles)
        store.Remove(h);
    for (auto& user : users)
        user.join();
    // Checked only after the joins, because a disposal may happen in whichever thread releases
    // last.
    EXPECT_EQ(store.Disposals(), 64);
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(store.disposed[Item(i)], 1);
}

} // namespace
