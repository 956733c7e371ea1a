/*
 * Checks a growable byte buffer through its public fields: content, exact capacity, and zeros in
 * every byte between the length and the capacity. Content and TailIsZero do the comparing, and
 * most tests run one operation at a time against worked-out values. One test makes growth fail and
 * expects an unchanged buffer, and the last mixes the operations at random and compares each step
 * with a plain vector.
 */
#include "foundation/util/CBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

// Huge requests must come back as null under AddressSanitizer too, so that
// refused growth can be tested.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options()
{
    // The AddressSanitizer runtime looks this function up by name at its start, so the C linkage
    // and the exact name matter. Nothing here calls it; the attributes keep it from being dropped
    // or hidden.
    return "allocator_may_return_null=1";
}

namespace
{

std::vector<uint8_t> Content(const CBuffer& b)
{
    // An empty buffer may have a null block, so no pointer arithmetic is done on it.
    return b.length ? std::vector<uint8_t>(b.data, b.data + b.length) : std::vector<uint8_t>();
}

// Stops at the first zero byte, so expected values that contain zeros are written as byte lists
// instead.
std::vector<uint8_t> Bytes(const char* text)
{
    return std::vector<uint8_t>(text, text + std::strlen(text));
}

// Every byte from the length up to the capacity must read zero.
::testing::AssertionResult TailIsZero(const CBuffer& b)
{
    // A null block and a capacity of zero must go together, and the length must fit. This comes
    // first because the loop below relies on it to stay inside the block.
    if ((b.data == nullptr) != (b.capacity == 0) || b.length > b.capacity)
        return ::testing::AssertionFailure()
               << "fields inconsistent: length " << b.length << " capacity " << b.capacity;
    for (uint64_t i = b.length; i < b.capacity; ++i)
        if (b.data[i] != 0)
            return ::testing::AssertionFailure()
                   << "byte " << i << " of " << b.capacity << " is " << int(b.data[i]);
    return ::testing::AssertionSuccess();
}

// The form without braces has defined fields only if the type initialises them itself, so both
// forms are tried.
TEST(CBuffer, DeclaredBufferIsEmpty)
{
    CBuffer plain;
    CBuffer braced{};
    for (const CBuffer* b : {&plain, &braced})
    {
        EXPECT_EQ(0u, b->length);
        EXPECT_EQ(nullptr, b->data);
        EXPECT_EQ(0u, b->capacity);
    }
}

// A shorter Assign reuses the 10-byte block, so the seven bytes after "abc" must be zeroed or the
// old digits would remain in memory.
TEST(CBuffer, AssignKeepsTheBlockAndZeroesWhatItNoLongerHolds)
{
    CBuffer b;
    ASSERT_EQ(CKR_OK, b.Assign("", 0));
    EXPECT_EQ(nullptr, b.data); // nothing to hold, nothing allocated
    EXPECT_EQ(0u, b.length);

    ASSERT_EQ(CKR_OK, b.Assign("0123456789", 10));
    EXPECT_EQ(10u, b.capacity);
    ASSERT_EQ(CKR_OK, b.Assign("abc", 3));
    EXPECT_EQ(10u, b.capacity);
    EXPECT_EQ(Bytes("abc"), Content(b));
    EXPECT_TRUE(TailIsZero(b));

    // From its own content (overlapping source).
    ASSERT_EQ(CKR_OK, b.Assign(b.data + 1, 2));
    EXPECT_EQ(Bytes("bc"), Content(b));
    EXPECT_TRUE(TailIsZero(b));
}

// No spare room is added for later growth. Grow adds to the capacity and leaves the length alone,
// while the appending calls add only what does not fit in the free part.
TEST(CBuffer, GrowsByExactlyTheAmountMissing)
{
    CBuffer b;
    ASSERT_EQ(CKR_OK, b.Grow(0));
    EXPECT_EQ(nullptr, b.data);
    ASSERT_EQ(CKR_OK, b.Assign("abcdef", 6));
    ASSERT_EQ(CKR_OK, b.Grow(4));
    EXPECT_EQ(10u, b.capacity);
    EXPECT_EQ(Bytes("abcdef"), Content(b));
    EXPECT_TRUE(TailIsZero(b));

    // 4 bytes free, 10 appended: the block grows by 6.
    ASSERT_EQ(CKR_OK, b.Append("0123456789", 10));
    EXPECT_EQ(16u, b.capacity);
    EXPECT_EQ(Bytes("abcdef0123456789"), Content(b));

    // The block is full at 16 bytes, so both characters count as missing and the capacity becomes
    // 18.
    ASSERT_EQ(CKR_OK, b.AppendString("XY"));
    EXPECT_EQ(18u, b.capacity);
    EXPECT_EQ(Bytes("abcdef0123456789XY"), Content(b));
    ASSERT_EQ(CKR_OK, b.AppendString(""));
    EXPECT_EQ(18u, b.length);
}

// The first Append needs a larger block while its source still points into the old one. If that
// were released before the copy, the source would be gone.
TEST(CBuffer, AppendOfItsOwnContentSurvivesGrowth)
{
    CBuffer b;
    ASSERT_EQ(CKR_OK, b.Assign("abc", 3));
    ASSERT_EQ(CKR_OK, b.Append(b.data, b.length));
    EXPECT_EQ(Bytes("abcabc"), Content(b));
    // Offset 4 of "abcabc" is its last "bc", so the source ends exactly where the new bytes begin.
    ASSERT_EQ(CKR_OK, b.Append(b.data + 4, 2));
    EXPECT_EQ(Bytes("abcabcbc"), Content(b));
}

TEST(CBuffer, ResizeShowsZerosAndZeroesWhatItDrops)
{
    CBuffer b;
    ASSERT_EQ(CKR_OK, b.Assign("0123456789", 10));
    ASSERT_EQ(CKR_OK, b.Resize(4));
    EXPECT_EQ(Bytes("0123"), Content(b));
    EXPECT_TRUE(TailIsZero(b));
    // The bytes return within the old capacity, so they are zero only because the shrinking Resize
    // cleared them; otherwise "456789" would reappear.
    ASSERT_EQ(CKR_OK, b.Resize(10));
    EXPECT_EQ(std::vector<uint8_t>({'0', '1', '2', '3', 0, 0, 0, 0, 0, 0}), Content(b));

    ASSERT_EQ(CKR_OK, b.Resize(13)); // beyond the capacity
    EXPECT_EQ(13u, b.capacity);
    EXPECT_EQ(std::vector<uint8_t>({'0', '1', '2', '3', 0, 0, 0, 0, 0, 0, 0, 0, 0}), Content(b));
}

// Dropping 2 of 5 bytes moves "CDE" to the front and leaves copies of D and E behind it, which
// must be zeroed. The capacity stays at 5 throughout, even when everything is dropped.
TEST(CBuffer, DropFrontMovesTheRestDownAndZeroesTheEnd)
{
    CBuffer b;
    ASSERT_EQ(CKR_OK, b.Assign("ABCDE", 5));
    b.DropFront(2);
    EXPECT_EQ(Bytes("CDE"), Content(b));
    EXPECT_EQ(5u, b.capacity);
    EXPECT_TRUE(TailIsZero(b));
    b.DropFront(0);
    EXPECT_EQ(Bytes("CDE"), Content(b));
    b.DropFront(3);
    EXPECT_EQ(0u, b.length);
    EXPECT_TRUE(TailIsZero(b));
}

// The present bytes move up by the count and the gap takes the fill value. As with appending, the
// capacity grows only by what is missing: 2, then 4, then 7.
TEST(CBuffer, PrependFillsInFront)
{
    CBuffer b;
    ASSERT_EQ(CKR_OK, b.Assign("AB", 2));
    ASSERT_EQ(CKR_OK, b.Prepend(2, 0x00));
    EXPECT_EQ(std::vector<uint8_t>({0x00, 0x00, 0x41, 0x42}), Content(b));
    EXPECT_EQ(4u, b.capacity);
    ASSERT_EQ(CKR_OK, b.Prepend(3, 0xAA));
    EXPECT_EQ(std::vector<uint8_t>({0xAA, 0xAA, 0xAA, 0x00, 0x00, 0x41, 0x42}), Content(b));
    EXPECT_EQ(7u, b.capacity);

    CBuffer empty;
    ASSERT_EQ(CKR_OK, empty.Prepend(1, 0x5A));
    EXPECT_EQ(std::vector<uint8_t>({0x5A}), Content(empty));
}

TEST(CBuffer, ClearAndReserveLeaveAZeroBlock)
{
    CBuffer b;
    ASSERT_EQ(CKR_OK, b.Assign("secret", 6));
    b.Clear();
    EXPECT_EQ(0u, b.length);
    EXPECT_EQ(6u, b.capacity);
    EXPECT_TRUE(TailIsZero(b));

    ASSERT_EQ(CKR_OK, b.Assign("secret", 6));
    // Reserve discards the content instead of carrying it over, and sets the capacity to exactly
    // what is asked; with 0 the block is given up.
    ASSERT_EQ(CKR_OK, b.Reserve(32));
    EXPECT_EQ(0u, b.length);
    EXPECT_EQ(32u, b.capacity);
    EXPECT_TRUE(TailIsZero(b));
    ASSERT_EQ(CKR_OK, b.Reserve(0));
    EXPECT_EQ(nullptr, b.data);
    EXPECT_EQ(0u, b.capacity);
}

// ToCString returns a new string that the caller frees with std::free. An empty buffer gives an
// empty string, so null is not a sign of emptiness.
TEST(CBuffer, CopyOutAndToCString)
{
    CBuffer b;
    char* text = b.ToCString();
    ASSERT_NE(nullptr, text);
    EXPECT_STREQ("", text);
    std::free(text);

    // The zero in the middle would end a C string early and lose the B, so the conversion is
    // refused.
    ASSERT_EQ(CKR_OK, b.Assign("A\0B", 3));
    EXPECT_EQ(nullptr, b.ToCString());

    ASSERT_EQ(CKR_OK, b.Assign("hello", 5));
    text = b.ToCString();
    ASSERT_NE(nullptr, text);
    EXPECT_STREQ("hello", text);
    std::free(text);

    char out[8] = "-------";
    uint64_t written = 99;
    EXPECT_EQ(CKR_OK, b.CopyOut(out, &written));
    EXPECT_EQ(5u, written);
    // CopyOut writes the five bytes and no terminator: the dashes behind them are still there.
    EXPECT_EQ(0, std::memcmp(out, "hello--", 8));
}

TEST(CBuffer, FreeEmptiesAndTheBufferCanBeUsedAgain)
{
    CBuffer b;
    ASSERT_EQ(CKR_OK, b.Assign("pin1234", 7));
    b.Free();
    EXPECT_EQ(0u, b.length);
    EXPECT_EQ(nullptr, b.data);
    EXPECT_EQ(0u, b.capacity);
    // A second Free on an already empty buffer must do no harm.
    b.Free();
    ASSERT_EQ(CKR_OK, b.AppendString("again"));
    EXPECT_EQ(Bytes("again"), Content(b));
}

// The unchanged block address shows that the bytes are handed over and not copied. The source ends
// up empty, and a buffer that already has content can be the destination.
TEST(CBuffer, MoveHandsTheBlockOver)
{
    CBuffer a;
    ASSERT_EQ(CKR_OK, a.Assign("key", 3));
    const uint8_t* block = a.data;
    CBuffer b(std::move(a));
    EXPECT_EQ(block, b.data);
    EXPECT_EQ(nullptr, a.data);
    EXPECT_EQ(0u, a.length);
    CBuffer c;
    ASSERT_EQ(CKR_OK, c.Assign("old", 3));
    c = std::move(b);
    EXPECT_EQ(Bytes("key"), Content(c));
    EXPECT_EQ(0u, b.capacity);
}

// Two ways to fail are covered, a request that the heap refuses and one whose size sum would wrap.
// The same buffer serves all the calls, so each must leave it untouched for the next.
TEST(CBuffer, RefusedGrowthLeavesTheBufferAsItWas)
{
    constexpr uint64_t kHuge = uint64_t(1) << 62;    // asked of the heap, which refuses
    // This is 2^64 - 3. Added to the length of 7 it wraps to 4, which would seem to fit into the
    // capacity of 10 if the sum were not checked.
    constexpr uint64_t kOverflow = ~uint64_t(0) - 2; // wraps the capacity arithmetic
    CBuffer b;
    ASSERT_EQ(CKR_OK, b.Assign("content", 7));
    ASSERT_EQ(CKR_OK, b.Grow(3));
    const uint8_t* block = b.data;
    // A single byte stands behind these enormous lengths, so the refusal must come before anything
    // is read from the source.
    const char filler = 'x';
    const struct
    {
        const char* what;
        std::function<CK_RV()> call;
    } calls[] = {
        {"Grow huge", [&] { return b.Grow(kHuge); }},
        {"Grow overflow", [&] { return b.Grow(kOverflow); }},
        {"Assign", [&] { return b.Assign(&filler, kHuge); }},
        {"Append", [&] { return b.Append(&filler, kHuge); }},
        {"Append overflow", [&] { return b.Append(&filler, kOverflow); }},
        {"Resize", [&] { return b.Resize(kHuge); }},
        {"Prepend", [&] { return b.Prepend(kHuge, 0); }},
        {"Prepend overflow", [&] { return b.Prepend(kOverflow, 0); }},
        {"Reserve", [&] { return b.Reserve(kHuge); }},
    };
    for (const auto& c : calls)
    {
        EXPECT_EQ(CKR_HOST_MEMORY, c.call()) << c.what;
        EXPECT_EQ(block, b.data) << c.what;
        EXPECT_EQ(10u, b.capacity) << c.what;
        EXPECT_EQ(Bytes("content"), Content(b)) << c.what;
        EXPECT_TRUE(TailIsZero(b)) << c.what;
    }
}

// A bounded random run of every operation against a plain byte vector; the
// capacity must follow the growth rule (the largest length held since the
// last Reserve or Free) and the tail must stay zero throughout.
TEST(CBuffer, RandomOperationsMatchAPlainModel)
{
    // The fixed seed gives the same sequence in each run, so a failing step can be repeated.
    std::mt19937 random(20240611);
    CBuffer b;
    std::vector<uint8_t> model;
    uint64_t capacity = 0;
    for (int step = 0; step < 3000; ++step)
    {
        const int op = random() % 9;
        const uint64_t n = random() % 24;
        std::vector<uint8_t> bytes(n);
        for (auto& x : bytes)
            x = static_cast<uint8_t>(1 + random() % 255);
        SCOPED_TRACE("step " + std::to_string(step) + " op " + std::to_string(op) + " n " +
                     std::to_string(n));
        switch (op)
        {
        case 0:
            ASSERT_EQ(CKR_OK, b.Assign(bytes.data(), n));
            model = bytes;
            break;
        case 1:
            ASSERT_EQ(CKR_OK, b.Append(bytes.data(), n));
            model.insert(model.end(), bytes.begin(), bytes.end());
            break;
        case 2:
            ASSERT_EQ(CKR_OK, b.Resize(n));
            model.resize(n, 0);
            break;
        case 3:
        {
            // Keeps the count between 0 and the length: with 5 bytes held, 23 becomes 23 % 6 = 5
            // and drops them all.
            const uint64_t drop = model.empty() ? 0 : n % (model.size() + 1);
            b.DropFront(drop);
            model.erase(model.begin(), model.begin() + drop);
            break;
        }
        case 4:
            ASSERT_EQ(CKR_OK, b.Prepend(n % 5, static_cast<uint8_t>(n)));
            model.insert(model.begin(), n % 5, static_cast<uint8_t>(n));
            break;
        case 5:
            ASSERT_EQ(CKR_OK, b.Grow(n % 4));
            // Grow adds to the capacity even if there is free room, so the model can't derive this
            // from the length and counts it here.
            capacity += n % 4;
            break;
        case 6:
            // Operations that empty the buffer run only on some of their turns, so that the
            // content has time to build up in between.
            if (random() % 8 == 0)
            {
                b.Clear();
                model.clear();
            }
            break;
        case 7:
            if (random() % 16 == 0)
            {
                ASSERT_EQ(CKR_OK, b.Reserve(n));
                model.clear();
                // Set, not raised: Reserve also makes the block smaller.
                capacity = n;
            }
            break;
        case 8:
            if (random() % 16 == 0)
            {
                b.Free();
                model.clear();
                capacity = 0;
            }
            break;
        }
        // Applies the growth rule after the operation: the capacity rises to the new length if
        // that is larger and otherwise stays, also when the content shrinks.
        capacity = std::max<uint64_t>(capacity, model.size());
        ASSERT_EQ(model, Content(b));
        ASSERT_EQ(capacity, b.capacity);
        ASSERT_TRUE(TailIsZero(b));
    }
}

} // namespace
