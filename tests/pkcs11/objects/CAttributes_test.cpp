/*
 * Exercises an attribute set from storing to tracing: values go in through SetValue, SetItem or
 * SetTemplate, come back through the PKCS#11 copy-out, and are then copied, checked, used to
 * answer templates and written to the trace. Small builders make byte values, the Put helpers
 * store them with flags, and Read fetches them again, so most tests compare plain byte vectors.
 * The EC checks take fresh keys from OpenSSL. The trace tests share one global list of lines,
 * filled by a callback that their fixture installs after clearing the list and takes out again at
 * the end.
 */
#include "pkcs11/objects/CAttributes.h"

#include "foundation/trace/Trace.h"
#include "support/WatchedPage.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

// This value has two jobs in the set's interface: as a position it starts an iteration with Next,
// and as a length it reports a value that cannot be given. The tables below also use it for "no
// key type".
constexpr CK_ULONG kAllOnes = ~CK_ULONG{0};
// A mark, not memory: it is compared and stored but must not be read through. It differs from a
// null address, which stands for an empty value.
void* const kUnavailable = reinterpret_cast<void*>(kAttributeUnavailable);

// The bytes are in the machine's own order, as an application would pass a CK_ULONG; on a
// little-endian machine 3 becomes 03 followed by zeros.
Bytes Ulong(CK_ULONG value)
{
    Bytes bytes(sizeof(value));
    std::memcpy(bytes.data(), &value, sizeof(value));
    return bytes;
}

Bytes Text(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// Byte i is seed + 7 * i, cut to eight bits: Pattern(3, 0xA0) is A0 A7 AE. Two different seeds
// differ at every position, so a value mixed from two patterns or shifted in memory is noticed.
Bytes Pattern(size_t length, uint8_t seed)
{
    Bytes bytes(length);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<uint8_t>(seed + i * 7);
    return bytes;
}

// The value of an attribute as the set reports it through the PKCS#11 copy-out.
Bytes Read(const CAttributes& set, CK_ATTRIBUTE_TYPE type)
{
    CK_ULONG length = 0;
    // A failed check does not leave the function. For an absent or unavailable type the length
    // would come back as all ones and the vector below would throw, so call this just for
    // attributes that hold a value.
    EXPECT_EQ(set.GetAttributeValue(type, nullptr, &length), CKR_OK) << std::hex << type;
    Bytes bytes(length);
    EXPECT_EQ(set.GetAttributeValue(type, bytes.data(), &length), CKR_OK);
    return bytes;
}

CK_ULONG ReadUlong(const CAttributes& set, CK_ATTRIBUTE_TYPE type)
{
    const Bytes bytes = Read(set, type);
    // A value of the wrong size leaves all ones here, so the caller's comparison fails instead of
    // working on part of a number.
    CK_ULONG value = kAllOnes;
    if (bytes.size() == sizeof(value))
        std::memcpy(&value, bytes.data(), sizeof(value));
    return value;
}

void Put(CAttributes& set, CK_ATTRIBUTE_TYPE type, const Bytes& value, CK_ULONG flags = 0)
{
    // Goes through SetItem because SetValue takes no flags. The item's address is not const, hence
    // the cast; the set keeps its own copy, so temporaries may be passed. The assertion below ends
    // just this helper, not the test that calls it.
    const AttributeItem item{type, flags, const_cast<uint8_t*>(value.data()), value.size()};
    ASSERT_EQ(set.SetItem(item), CKR_OK) << std::hex << type;
}

void PutBool(CAttributes& set, CK_ATTRIBUTE_TYPE type, bool value, CK_ULONG flags = 0)
{
    Put(set, type, Bytes{static_cast<uint8_t>(value)}, flags);
}

void PutUnavailable(CAttributes& set, CK_ATTRIBUTE_TYPE type, CK_ULONG flags = 0)
{
    // The mark with length 0 enters through SetItem; SetTemplate refuses the same pair from a
    // caller.
    const AttributeItem item{type, flags, kUnavailable, 0};
    ASSERT_EQ(set.SetItem(item), CKR_OK);
}

// ---- Storing values ------------------------------------------------------------

TEST(CAttributesStore, TypeAndLengthRules)
{
    struct Case
    {
        CK_ATTRIBUTE_TYPE type;
        CK_ULONG length;
        CK_RV expected;
    };
    // Numbers need exactly eight bytes and most flags exactly one, while CKA_ALWAYS_AUTHENTICATE
    // takes three. The vendor rows sit on the edges of the two accepted ranges. 0x100000000 must
    // be refused by its type: cut to 32 bits it would be 0, which is CKA_CLASS, and the answer
    // would speak of the length instead.
    const Case cases[] = {
        {CKA_CLASS, 4, CKR_ATTRIBUTE_VALUE_INVALID},
        {CKA_CLASS, 8, CKR_OK},
        {CKA_CLASS, 16, CKR_ATTRIBUTE_VALUE_INVALID},
        {CKA_VALUE_LEN, 1, CKR_ATTRIBUTE_VALUE_INVALID},
        {CKA_TOKEN, 2, CKR_ATTRIBUTE_VALUE_INVALID},
        {CKA_DERIVE, 8, CKR_ATTRIBUTE_VALUE_INVALID},
        {CKA_SENSITIVE, 1, CKR_OK},
        {CKA_MODIFIABLE, 1, CKR_OK},
        {CKA_LABEL, 300, CKR_OK},
        {CKA_ALWAYS_AUTHENTICATE, 3, CKR_OK},
        {CKA_COEFFICIENT, 64, CKR_OK},
        {CKA_AC_ISSUER, 4, CKR_ATTRIBUTE_TYPE_INVALID},
        {CKA_OWNER, 4, CKR_ATTRIBUTE_TYPE_INVALID},
        {CKA_ATTR_TYPES, 4, CKR_ATTRIBUTE_TYPE_INVALID},
        {CKA_PRIME_BITS, 8, CKR_ATTRIBUTE_TYPE_INVALID},
        {CKA_KEY_GEN_MECHANISM, 8, CKR_ATTRIBUTE_TYPE_INVALID},
        {0x10D, 1, CKR_ATTRIBUTE_TYPE_INVALID},
        {0x80000000, 5, CKR_OK},
        {0x8000FFFF, 5, CKR_OK},
        {0x80010000, 5, CKR_ATTRIBUTE_TYPE_INVALID},
        {0xFFFF0000, 5, CKR_OK},
        {0xFFFFFFFF, 5, CKR_OK},
        {0x100000000, 5, CKR_ATTRIBUTE_TYPE_INVALID},
    };
    for (const Case& c : cases)
    {
        CAttributes set;
        ASSERT_EQ(set.Reset(2), CKR_OK);
        const Bytes value = Pattern(c.length, 1);
        EXPECT_EQ(set.SetValue(c.type, value.data(), value.size()), c.expected) << std::hex << c.type;
        // A refused value must leave no entry behind, not even an empty one.
        EXPECT_EQ(set.Has(c.type), c.expected == CKR_OK) << std::hex << c.type;
        // An empty value passes every accepted type, fixed-length ones included.
        if (c.expected != CKR_ATTRIBUTE_TYPE_INVALID)
        {
            // For the rows with a refused length this adds the type for the first time; for the
            // accepted ones it replaces the stored value by an empty one.
            EXPECT_EQ(set.SetValue(c.type, value.data(), 0), CKR_OK);
            // Both outputs start with values the test does not expect, so the call has to write
            // them to pass.
            const void* address = kUnavailable;
            CK_ULONG length = kAllOnes;
            EXPECT_EQ(set.GetValueRef(c.type, &address, &length), CKR_OK);
            EXPECT_EQ(address, nullptr);
            EXPECT_EQ(length, 0u);
        }
    }
}

TEST(CAttributesStore, SetWithoutBlockAndNullValues)
{
    CAttributes set;
    const Bytes label = Text("x");
    // A set that was not Reset has no block for SetValue to write into; it reports an error and
    // stays empty. SetTemplate and CopyFrom, by contrast, are used further down on such sets.
    EXPECT_EQ(set.SetValue(CKA_LABEL, label.data(), label.size()), CKR_DEVICE_ERROR);
    EXPECT_EQ(set.Count(), 0u);

    ASSERT_EQ(set.Reset(1), CKR_OK);
    // A null address stores an empty value whatever length it comes with.
    EXPECT_EQ(set.SetValue(CKA_ID, nullptr, 20), CKR_OK);
    EXPECT_TRUE(set.Has(CKA_ID));
    // Present but empty: Has says true while the length is 0 and the address null. A null from
    // GetValue therefore does not tell that an attribute is absent.
    EXPECT_EQ(set.GetLength(CKA_ID), 0u);
    EXPECT_EQ(set.GetValue(CKA_ID), nullptr);
    EXPECT_TRUE(set.Equals(CKA_ID, nullptr, 0));
}

TEST(CAttributesStore, ReplacingWithOtherLengthKeepsOtherValues)
{
    CAttributes set;
    ASSERT_EQ(set.Reset(3), CKR_OK);
    // Three values with different seeds and lengths, so a value written to a neighbour's place
    // shows in the final reads.
    const Bytes a = Pattern(10, 0x10), b = Pattern(20, 0x40), c = Pattern(5, 0x90);
    ASSERT_EQ(set.SetValue(CKA_LABEL, a.data(), a.size()), CKR_OK);
    ASSERT_EQ(set.SetValue(CKA_ID, b.data(), b.size()), CKR_OK);
    ASSERT_EQ(set.SetValue(CKA_SUBJECT, c.data(), c.size()), CKR_OK);

    // Shrinking from 10 to 3 bytes in front of two other values: since values are kept packed,
    // those behind have to move down by 7 bytes and their entries must follow.
    const Bytes shorter = Pattern(3, 0xA0);
    ASSERT_EQ(set.SetValue(CKA_LABEL, shorter.data(), shorter.size()), CKR_OK);
    // Larger than the free room: the block has to move.
    const Bytes longer = Pattern(3000, 0x33);
    ASSERT_EQ(set.SetValue(CKA_ID, longer.data(), longer.size()), CKR_OK);
    // The same length again, after the block has grown: the new bytes must land in the value's
    // present place, not in the one it had before the move.
    const Bytes same = Pattern(5, 0x01);
    ASSERT_EQ(set.SetValue(CKA_SUBJECT, same.data(), same.size()), CKR_OK);

    EXPECT_EQ(set.Count(), 3u);
    EXPECT_EQ(Read(set, CKA_LABEL), shorter);
    EXPECT_EQ(Read(set, CKA_ID), longer);
    EXPECT_EQ(Read(set, CKA_SUBJECT), same);

    // A value taken from the set itself survives the set's own move.
    const void* own = set.GetValue(CKA_ID);
    ASSERT_EQ(set.SetValue(CKA_VALUE, own, longer.size()), CKR_OK);
    // Both reads matter: the first shows that the bytes came from the right place after the move,
    // the second that the source was not damaged by adding the copy.
    EXPECT_EQ(Read(set, CKA_VALUE), longer);
    EXPECT_EQ(Read(set, CKA_ID), longer);
}

// Random adds, replacements and removals against a map; after every step the
// set holds exactly the map's values, the values lie packed one after the
// other, and the items keep their order of first addition.
TEST(CAttributesStore, MatchesModelThroughGrowthAndRemoval)
{
    // Fifteen types keep replacements and removals frequent. CKA_CLASS and CKA_TOKEN have a fixed
    // length, the others take any, and three are vendor types.
    const CK_ATTRIBUTE_TYPE types[] = {CKA_LABEL,   CKA_APPLICATION, CKA_VALUE,   CKA_OBJECT_ID, CKA_ISSUER,
                                       CKA_SUBJECT, CKA_ID,          CKA_MODULUS, CKA_PRIME_1,   CKA_EC_POINT,
                                       0x80000001,  0xFFFF0001,      0xFFFF0004,  CKA_CLASS,     CKA_TOKEN};
    CAttributes set;
    // The argument of Reset is no limit on the number of entries: this set starts with 0 and still
    // takes every type above.
    ASSERT_EQ(set.Reset(0), CKR_OK);
    std::map<CK_ATTRIBUTE_TYPE, Bytes> model;
    std::vector<CK_ATTRIBUTE_TYPE> order;
    uint32_t state = 12345;
    // A generator with a fixed start makes a failing step repeatable. The low bits of such a
    // generator repeat after few steps, so they are shifted out before the remainders are taken.
    auto next = [&state]()
    {
        state = state * 1103515245u + 12345u;
        return state >> 8;
    };
    for (int step = 0; step < 1500; ++step)
    {
        const CK_ATTRIBUTE_TYPE type = types[next() % (sizeof(types) / sizeof(types[0]))];
        // About one step in five removes. Removing a type that is not stored must be reported and
        // change nothing, which the comparison below confirms.
        if (next() % 5 == 0)
        {
            const CK_RV expected = model.count(type) ? CKR_OK : CKR_ATTRIBUTE_TYPE_INVALID;
            ASSERT_EQ(set.Remove(type), expected);
            model.erase(type);
            order.erase(std::remove(order.begin(), order.end(), type), order.end());
        }
        else
        {
            // A fixed size of 0 means that any length is accepted; the length is then 0 to 699, so
            // empty values turn up as well.
            const CK_ULONG fixed = CAttributes::FixedSize(type);
            const size_t length = fixed ? fixed : next() % 700;
            const Bytes value = Pattern(length, static_cast<uint8_t>(step));
            ASSERT_EQ(set.SetValue(type, value.data(), value.size()), CKR_OK);
            // A replacement keeps its place, while a type added again after a removal goes to the
            // end. This must come before the assignment below, which would create the map entry
            // and make every type look known.
            if (!model.count(type))
                order.push_back(type);
            model[type] = value;
        }

        ASSERT_EQ(set.Count(), model.size());
        std::vector<std::pair<const uint8_t*, CK_ULONG>> spans;
        // All ones asks Next for the first item; each call then moves the position on until one
        // does not return CKR_OK.
        CK_ULONG position = kAllOnes;
        size_t index = 0;
        CK_ATTRIBUTE_TYPE type2 = 0;
        const void* value = nullptr;
        CK_ULONG length = 0;
        while (set.Next(&type2, nullptr, &value, &length, &position) == CKR_OK)
        {
            // Stops the test before the index runs past the expected order, should the set hold
            // more items than the model.
            ASSERT_LT(index, order.size());
            EXPECT_EQ(type2, order[index++]);
            const Bytes& expected = model[type2];
            ASSERT_EQ(length, expected.size());
            if (length)
            {
                ASSERT_EQ(std::memcmp(value, expected.data(), length), 0) << "step " << step;
                // Empty values have a null address and take no room, so they stay out of the
                // packing check.
                spans.emplace_back(static_cast<const uint8_t*>(value), length);
            }
            else
                EXPECT_EQ(value, nullptr);
        }
        EXPECT_EQ(index, order.size());
        // Sorted by address, because replacements may leave the values in another order than the
        // items.
        std::sort(spans.begin(), spans.end());
        // Each value must end exactly where the next begins: a gap would be unused room, an
        // earlier start an overlap.
        for (size_t i = 1; i < spans.size(); ++i)
            ASSERT_EQ(spans[i - 1].first + spans[i - 1].second, spans[i].first) << "values not packed";
    }
}

TEST(CAttributesStore, SetTemplateOverwritesRepeatsAndReportsTheFirstFailure)
{
    CK_ULONG keyClass = CKO_SECRET_KEY;
    uint32_t shortClass = 3;
    char label1[] = "first";
    char label2[] = "second one";
    // Entries 1 and 2 are refused, yet 3 and 4 are still stored, so a bad type or length does not
    // stop the work. The result is that of entry 1; the different error of entry 2 is not
    // reported. The set ends with two attributes, each holding its last value.
    CK_ATTRIBUTE tmpl[] = {
        {CKA_LABEL, label1, 5},
        {CKA_OWNER, label1, 5},                       // refused type
        {CKA_CLASS, &shortClass, sizeof(shortClass)}, // refused length
        {CKA_LABEL, label2, 10},
        {CKA_CLASS, &keyClass, sizeof(keyClass)},
    };
    CAttributes set;
    EXPECT_EQ(set.SetTemplate(tmpl, 5), CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(set.Count(), 2u);
    EXPECT_EQ(Read(set, CKA_LABEL), Text("second one"));
    EXPECT_EQ(ReadUlong(set, CKA_CLASS), CKO_SECRET_KEY);
}

TEST(CAttributesStore, SetTemplateRefusesLengthsWithoutValues)
{
    char label[] = "label";
    struct Case
    {
        void* value;
        CK_ULONG length;
        CK_RV expected;
    };
    // A null address with a length is refused here, whereas SetValue takes the same pair as an
    // empty value: a template comes from the caller and is judged more strictly.
    const Case cases[] = {
        {nullptr, 5, CKR_ARGUMENTS_BAD},
        {kUnavailable, 5, CKR_ARGUMENTS_BAD},
        // The module's own mark of a missing value is never a caller's.
        {kUnavailable, 0, CKR_ARGUMENTS_BAD},
        {nullptr, 0, CKR_OK},
        {label, 5, CKR_OK},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.length);
        CK_ULONG keyClass = CKO_DATA;
        // The valid class stands before the doubtful label. Were entries checked one at a time
        // while storing, the class would already be in the set when the label is refused.
        CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &keyClass, sizeof keyClass}, {CKA_LABEL, c.value, c.length}};
        CAttributes set;
        ASSERT_EQ(set.Reset(1), CKR_OK);
        ASSERT_EQ(set.SetValue(CKA_ID, label, 2), CKR_OK);
        ASSERT_EQ(set.SetTemplate(tmpl, 2), c.expected);
        if (c.expected != CKR_OK)
        {
            // Refused before anything was stored.
            EXPECT_EQ(set.Count(), 1u);
            EXPECT_EQ(Read(set, CKA_ID), Text("la"));
            continue;
        }
        // The set held CKA_ID before and now has two attributes, the class and the label: an
        // accepted template replaces the former contents, while a refused one above leaves them
        // alone.
        EXPECT_EQ(set.Count(), 2u);
        EXPECT_EQ(Read(set, CKA_LABEL), Bytes(label, label + c.length));
    }
}

// ---- Item tables -----------------------------------------------------------------

TEST(CAttributesItems, SetItemNormalisesEightByteTypes)
{
    struct Case
    {
        CK_ATTRIBUTE_TYPE type;
        Bytes stored;
        Bytes expected; // empty: refused
    };
    // The first row reads natively as 0x03000000; its low 16 bits are zero, so its four bytes are
    // swapped and give 3. Four bytes 03 00 00 00 have low bits set and are taken as they are. Of
    // sixteen bytes the first eight count, as with 7 and 9, unless they are zero, as in the row
    // that gives 5. Two bytes fit no form and are refused.
    const Case cases[] = {
        // Big-endian 32-bit 3 in the low half of a native word.
        {CKA_KEY_TYPE, {0, 0, 0, 3, 0, 0, 0, 0}, Ulong(3)},
        {CKA_KEY_TYPE, {0, 0, 1, 0, 0, 0, 0, 0}, Ulong(256)},
        {CKA_CLASS, {3, 0, 0, 0}, Ulong(3)},
        {CKA_CLASS, {0, 0, 0, 3}, Ulong(3)},
        {CKA_CERTIFICATE_TYPE, {0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0}, Ulong(5)},
        {CKA_VALUE_LEN, {7, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0}, Ulong(7)},
        // Low 16 bits set: the value is native already.
        {CKA_MODULUS_BITS, Ulong(0x00080800), Ulong(0x00080800)},
        {CKA_MODULUS_BITS, Ulong(2048), Ulong(2048)},
        // Other types keep their bytes.
        {CKA_LABEL, {0, 0, 0, 3}, {0, 0, 0, 3}},
        {0xFFFF0003, {0, 0, 1, 0, 0, 0, 0, 0}, {0, 0, 1, 0, 0, 0, 0, 0}},
        {CKA_CLASS, {1, 2}, {}},
    };
    for (const Case& c : cases)
    {
        CAttributes set;
        ASSERT_EQ(set.Reset(1), CKR_OK);
        // The flag goes in with the value to show that converting the value does not lose it.
        const AttributeItem item{c.type, kAttributeReadOnly, const_cast<uint8_t*>(c.stored.data()),
                                 c.stored.size()};
        const CK_RV rv = set.SetItem(item);
        if (c.expected.empty())
        {
            EXPECT_EQ(rv, CKR_ATTRIBUTE_VALUE_INVALID);
            continue;
        }
        ASSERT_EQ(rv, CKR_OK);
        EXPECT_EQ(Read(set, c.type), c.expected) << std::hex << c.type;
        CK_ULONG position = kAllOnes;
        CK_ULONG flags = 0;
        // Outputs the caller does not want may be null; here just the flags are asked for.
        ASSERT_EQ(set.Next(nullptr, &flags, nullptr, nullptr, &position), CKR_OK);
        EXPECT_EQ(flags, kAttributeReadOnly);
    }
}

TEST(CAttributesItems, SetItemsStopsAtTheFirstRefusal)
{
    const Bytes cls = Ulong(CKO_DATA), label = Text("data"), bad = {1, 2, 3};
    const AttributeItem table[] = {
        {CKA_CLASS, kAttributeReadOnly, const_cast<uint8_t*>(cls.data()), cls.size()},
        {CKA_LABEL, 0, const_cast<uint8_t*>(label.data()), label.size()},
        {CKA_VALUE, kAttributeWithheld, kUnavailable, 0},
        {CKA_TOKEN, 0, const_cast<uint8_t*>(bad.data()), bad.size()},
        {CKA_ID, 0, const_cast<uint8_t*>(label.data()), label.size()},
    };
    CAttributes set;
    // The second argument is the size of the table in bytes, not its number of rows. The fourth
    // row has three bytes for a one-byte flag: the three rows before it stay stored, and CKA_ID
    // after it is not reached. SetTemplate goes on after such a refusal.
    EXPECT_EQ(set.SetItems(table, sizeof(table)), CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(set.Count(), 3u);
    EXPECT_FALSE(set.Has(CKA_ID));
    const void* address = nullptr;
    CK_ULONG length = 1;
    // GetValueRef is the call that tells a missing value from an empty one, by the address.
    // GetValue below returns null for both.
    EXPECT_EQ(set.GetValueRef(CKA_VALUE, &address, &length), CKR_OK);
    EXPECT_EQ(address, kUnavailable);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(set.GetValue(CKA_VALUE), nullptr);
}

// ---- Reading ---------------------------------------------------------------------

TEST(CAttributesRead, GetAttributeValueBuffers)
{
    CAttributes set;
    ASSERT_EQ(set.Reset(2), CKR_OK);
    const Bytes id = Pattern(20, 5);
    ASSERT_EQ(set.SetValue(CKA_ID, id.data(), id.size()), CKR_OK);
    PutUnavailable(set, CKA_MODULUS);

    // The filler shows which bytes a call wrote: none when the buffer is too small, and nothing
    // beyond the 20 bytes of the value when it fits.
    Bytes buffer(32, 0xEE);
    CK_ULONG length = 0;
    EXPECT_EQ(set.GetAttributeValue(CKA_ID, nullptr, &length), CKR_OK);
    EXPECT_EQ(length, 20u);
    length = 19;
    // One byte short: the call copies nothing and puts the needed 20 into length, so the caller
    // can try again.
    EXPECT_EQ(set.GetAttributeValue(CKA_ID, buffer.data(), &length), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 20u);
    EXPECT_EQ(buffer[0], 0xEE);
    length = 20;
    EXPECT_EQ(set.GetAttributeValue(CKA_ID, buffer.data(), &length), CKR_OK);
    EXPECT_EQ(length, 20u);
    EXPECT_TRUE(std::equal(id.begin(), id.end(), buffer.begin()));
    EXPECT_EQ(buffer[20], 0xEE);

    // An unavailable value and an absent type look the same through the copy-out. The length is
    // set anew in each pass because the call before has changed it to all ones.
    for (CK_ATTRIBUTE_TYPE type : {CKA_MODULUS, CKA_LABEL})
    {
        length = 32;
        EXPECT_EQ(set.GetAttributeValue(type, buffer.data(), &length), CKR_ATTRIBUTE_TYPE_INVALID);
        EXPECT_EQ(length, kAllOnes);
    }
    const void* address = nullptr;
    // For an absent type the address is the unavailable mark as well; the return code tells the
    // two cases apart.
    EXPECT_EQ(set.GetValueRef(CKA_LABEL, &address, &length), CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(address, kUnavailable);
    EXPECT_EQ(length, kAllOnes);
    EXPECT_EQ(set.GetAttributeValue(CKA_ID, buffer.data(), nullptr), CKR_ARGUMENTS_BAD);
}

TEST(CAttributesRead, IterationAndCount)
{
    CAttributes set;
    ASSERT_EQ(set.Reset(1), CKR_OK);
    PutBool(set, CKA_TOKEN, true, kAttributeReadOnly);
    Put(set, CKA_LABEL, Text("abc"));
    PutUnavailable(set, CKA_VALUE, kAttributeWithheld);
    EXPECT_EQ(set.Count(), 3u);

    struct Seen
    {
        CK_ATTRIBUTE_TYPE type;
        CK_ULONG flags;
        CK_ULONG length;
    };
    std::vector<Seen> seen;
    CK_ULONG position = kAllOnes;
    CK_ATTRIBUTE_TYPE type;
    CK_ULONG flags, length;
    const void* value;
    while (set.Next(&type, &flags, &value, &length, &position) == CKR_OK)
        seen.push_back({type, flags, length});
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].type, CKA_TOKEN);
    EXPECT_EQ(seen[0].flags, kAttributeReadOnly);
    EXPECT_EQ(seen[1].type, CKA_LABEL);
    EXPECT_EQ(seen[1].length, 3u);
    EXPECT_EQ(seen[2].type, CKA_VALUE);
    EXPECT_EQ(seen[2].flags, kAttributeWithheld);
    // The position stays at the end, so asking again fails again instead of starting over; setting
    // it to all ones restarts the walk.
    EXPECT_EQ(set.Next(&type, &flags, &value, &length, &position), CKR_DEVICE_ERROR);
    position = kAllOnes;
    ASSERT_EQ(set.Next(&type, nullptr, nullptr, nullptr, &position), CKR_OK);
    EXPECT_EQ(type, CKA_TOKEN);

    CAttributes empty;
    // A set without a block ends the iteration at once, with the same code as a finished walk.
    position = kAllOnes;
    EXPECT_EQ(empty.Next(&type, &flags, &value, &length, &position), CKR_DEVICE_ERROR);
}

TEST(CAttributesRead, EqualsAndMatches)
{
    CAttributes object;
    ASSERT_EQ(object.Reset(4), CKR_OK);
    Put(object, CKA_CLASS, Ulong(CKO_CERTIFICATE));
    Put(object, CKA_LABEL, Text("mine"));
    Put(object, CKA_ID, Bytes{});
    PutUnavailable(object, CKA_SUBJECT);

    struct Case
    {
        std::vector<std::pair<CK_ATTRIBUTE_TYPE, Bytes>> pattern;
        bool matches;
    };
    // An empty pattern matches anything, and the order of entries does not matter. Values are
    // compared whole, so "min" and "mine!" both fail against "mine". An empty pattern value
    // matches the stored empty CKA_ID, but neither the absent CKA_ISSUER nor the unavailable
    // CKA_SUBJECT.
    const Case cases[] = {
        {{}, true},
        {{{CKA_CLASS, Ulong(CKO_CERTIFICATE)}}, true},
        {{{CKA_LABEL, Text("mine")}, {CKA_CLASS, Ulong(CKO_CERTIFICATE)}, {CKA_ID, {}}}, true},
        {{{CKA_CLASS, Ulong(CKO_PUBLIC_KEY)}}, false},
        {{{CKA_LABEL, Text("min")}}, false},
        {{{CKA_LABEL, Text("mine!")}}, false},
        {{{CKA_ID, Text("x")}}, false},
        {{{CKA_ISSUER, {}}}, false},
        {{{CKA_SUBJECT, {}}}, false},
    };
    for (const Case& c : cases)
    {
        CAttributes pattern;
        ASSERT_EQ(pattern.Reset(0), CKR_OK);
        for (const auto& [type, value] : c.pattern)
            ASSERT_EQ(pattern.SetValue(type, value.data(), value.size()), CKR_OK);
        EXPECT_EQ(object.Matches(pattern), c.matches) << c.pattern.size();
    }
    // The set matches itself even with its unavailable CKA_SUBJECT, which an empty pattern value
    // does not match.
    EXPECT_TRUE(object.Matches(object));
    const Bytes label = Text("mine");
    EXPECT_TRUE(object.Equals(CKA_LABEL, label.data(), label.size()));
    EXPECT_FALSE(object.Equals(CKA_SUBJECT, nullptr, 0));
}

// ---- Copies ----------------------------------------------------------------------

class CAttributesCopy : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(m_object.Reset(4), CKR_OK);
        // The class is the one read-only attribute; the copy tests below turn on it.
        Put(m_object, CKA_CLASS, Ulong(CKO_DATA), kAttributeReadOnly);
        Put(m_object, CKA_LABEL, Text("old label"));
        Put(m_object, CKA_VALUE, Pattern(12, 9));
    }

    CAttributes m_object;
};

TEST_F(CAttributesCopy, ReadOnlyAttributesRefuseAChangeAsAWhole)
{
    CAttributes change;
    const Bytes label = Text("new"), cls = Ulong(CKO_CERTIFICATE);
    ASSERT_EQ(change.Reset(2), CKR_OK);
    // The label is stored before the class, so a copy that checked flags while writing would
    // already have changed the label when it met the read-only class.
    ASSERT_EQ(change.SetValue(CKA_LABEL, label.data(), label.size()), CKR_OK);
    ASSERT_EQ(change.SetValue(CKA_CLASS, cls.data(), cls.size()), CKR_OK);

    EXPECT_EQ(m_object.CopyFrom(change, false), CKR_ATTRIBUTE_READ_ONLY);
    EXPECT_EQ(Read(m_object, CKA_LABEL), Text("old label"));
    EXPECT_EQ(ReadUlong(m_object, CKA_CLASS), CKO_DATA);

    // Without the read-only attribute the change goes through; new types are added.
    ASSERT_EQ(change.Remove(CKA_CLASS), CKR_OK);
    // CKA_ID is not in the object yet: the copy has to add it, replace the label and leave
    // CKA_VALUE, which the change does not name, as it was.
    const Bytes id = Text("id");
    ASSERT_EQ(change.SetValue(CKA_ID, id.data(), id.size()), CKR_OK);
    EXPECT_EQ(m_object.CopyFrom(change, false), CKR_OK);
    EXPECT_EQ(Read(m_object, CKA_LABEL), label);
    EXPECT_EQ(Read(m_object, CKA_ID), id);
    EXPECT_EQ(Read(m_object, CKA_VALUE), Pattern(12, 9));

    // With the all flag read-only attributes are overwritten too.
    ASSERT_EQ(change.SetValue(CKA_CLASS, cls.data(), cls.size()), CKR_OK);
    EXPECT_EQ(m_object.CopyFrom(change, true), CKR_OK);
    EXPECT_EQ(ReadUlong(m_object, CKA_CLASS), CKO_CERTIFICATE);
}

TEST_F(CAttributesCopy, ReadOnlyItemsOfTheSourceAreRefusedToo)
{
    CAttributes target;
    ASSERT_EQ(target.Reset(1), CKR_OK);
    // The target is empty, so the refusal can come from nothing but the read-only flag on the
    // source's CKA_CLASS.
    EXPECT_EQ(target.CopyFrom(m_object, false), CKR_ATTRIBUTE_READ_ONLY);
    EXPECT_EQ(target.Count(), 0u);
}

TEST_F(CAttributesCopy, AllIntoAnEmptySetCopiesEverythingWithoutFlags)
{
    PutUnavailable(m_object, CKA_SUBJECT);
    CAttributes copy; // no block yet
    EXPECT_EQ(copy.CopyFrom(m_object, true), CKR_OK);
    ASSERT_EQ(copy.Count(), 4u);
    EXPECT_EQ(Read(copy, CKA_VALUE), Pattern(12, 9));
    EXPECT_EQ(Read(copy, CKA_LABEL), Text("old label"));
    const void* address = nullptr;
    CK_ULONG length = 0;
    // The missing value is copied as missing: the new set holds the mark, not an empty value and
    // not a gap.
    ASSERT_EQ(copy.GetValueRef(CKA_SUBJECT, &address, &length), CKR_OK);
    EXPECT_EQ(address, kUnavailable);
    // The copy's attributes may be changed again: flags stay with the object.
    CAttributes change;
    ASSERT_EQ(change.Reset(1), CKR_OK);
    const Bytes cls = Ulong(CKO_CERTIFICATE);
    ASSERT_EQ(change.SetValue(CKA_CLASS, cls.data(), cls.size()), CKR_OK);
    // Had the copy taken over the read-only flag of CKA_CLASS, this change without the all flag
    // would be refused.
    EXPECT_EQ(copy.CopyFrom(change, false), CKR_OK);

    CAttributes single;
    ASSERT_EQ(single.Reset(0), CKR_OK);
    EXPECT_EQ(single.CopyValue(CKA_VALUE, m_object), CKR_OK);
    // Copying a type the source lacks is no error; it leaves an empty value in the target, as the
    // last two checks show. A caller cannot tell from the result that there was nothing to copy.
    EXPECT_EQ(single.CopyValue(CKA_ISSUER, m_object), CKR_OK);
    EXPECT_EQ(Read(single, CKA_VALUE), Pattern(12, 9));
    EXPECT_TRUE(single.Has(CKA_ISSUER));
    EXPECT_EQ(single.GetLength(CKA_ISSUER), 0u);
}

// ---- Answering templates ---------------------------------------------------------

class CAttributesFill : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(m_key.Reset(6), CKR_OK);
        // Four kinds of attribute for the fill tests: readable ones, one withheld with a value,
        // one withheld and unavailable, and by omission those the key does not have.
        Put(m_key, CKA_CLASS, Ulong(CKO_PRIVATE_KEY), kAttributeReadOnly);
        Put(m_key, CKA_MODULUS, Pattern(128, 3), kAttributeReadOnly);
        Put(m_key, CKA_PRIVATE_EXPONENT, Pattern(128, 77), kAttributeWithheld | kAttributeReadOnly);
        PutUnavailable(m_key, CKA_PRIME_1, kAttributeWithheld);
    }

    // A template as C_GetAttributeValue builds it: types with buffers.
    static void MakeTemplate(CAttributes& target, const std::vector<CK_ATTRIBUTE_TYPE>& types)
    {
        // No buffer is given, so each type is stored with an empty value. FillTemplate then
        // replaces it with the object's value or sets its length to all ones.
        std::vector<CK_ATTRIBUTE> entries;
        for (CK_ATTRIBUTE_TYPE type : types)
            entries.push_back({type, nullptr, 0});
        ASSERT_EQ(target.SetTemplate(entries.data(), entries.size()), CKR_OK);
    }

    CAttributes m_key;
};

TEST_F(CAttributesFill, SensitiveOrUnextractableKeysWithholdFlaggedValues)
{
    struct Case
    {
        int sensitive;   // -1 absent
        int extractable; // -1 absent
        bool withheld;
    };
    // Flagged values are withheld when CKA_SENSITIVE is 1 or CKA_EXTRACTABLE is 0. An absent
    // attribute does not withhold by itself: the last row has neither and gives the value out.
    const Case cases[] = {{1, 1, true}, {0, 0, true}, {1, -1, true}, {0, 1, false}, {-1, -1, false}};
    for (const Case& c : cases)
    {
        // The key is shared by the passes of this loop, so a row marked absent has to remove what
        // an earlier row stored.
        if (c.sensitive >= 0)
            PutBool(m_key, CKA_SENSITIVE, c.sensitive);
        else
            m_key.Remove(CKA_SENSITIVE);
        if (c.extractable >= 0)
            PutBool(m_key, CKA_EXTRACTABLE, c.extractable);
        else
            m_key.Remove(CKA_EXTRACTABLE);

        CAttributes target;
        // One readable value, one withheld, one the key lacks and one it has without a value. Each
        // entry gets its own outcome in the same call.
        MakeTemplate(target, {CKA_MODULUS, CKA_PRIVATE_EXPONENT, CKA_ID, CKA_PRIME_1});
        const CK_RV rv = m_key.FillTemplate(target, false);
        // In the withheld rows CKA_ID is missing too, yet the sensitive result is the one
        // returned.
        EXPECT_EQ(rv, c.withheld ? CKR_ATTRIBUTE_SENSITIVE : CKR_ATTRIBUTE_TYPE_INVALID);
        // An error for other entries does not stop the fill: the modulus is still delivered.
        EXPECT_EQ(Read(target, CKA_MODULUS), Pattern(128, 3));
        CK_ULONG length = 0;
        if (c.withheld)
        {
            EXPECT_EQ(target.GetAttributeValue(CKA_PRIVATE_EXPONENT, nullptr, &length),
                      CKR_ATTRIBUTE_TYPE_INVALID);
            EXPECT_EQ(target.GetLength(CKA_PRIVATE_EXPONENT), kAllOnes);
        }
        else
            EXPECT_EQ(Read(target, CKA_PRIVATE_EXPONENT), Pattern(128, 77));
        // A missing type and an unavailable value both end with length all ones, whether or not
        // the key is sensitive.
        EXPECT_EQ(target.GetLength(CKA_ID), kAllOnes);
        EXPECT_EQ(target.GetLength(CKA_PRIME_1), kAllOnes);
    }
}

// Objects read back from files carry the flags they were written with: the
// secret values of a protected key stay withheld without their flag.
TEST_F(CAttributesFill, KeySecretsAreWithheldWhateverTheirFlags)
{
    for (CK_OBJECT_CLASS keyClass : {CKO_SECRET_KEY, CKO_PRIVATE_KEY, CKO_DATA})
    {
        SCOPED_TRACE(keyClass);
        CAttributes key;
        ASSERT_EQ(key.Reset(4), CKR_OK);
        // All values go in without the withheld flag, so the protection has to follow from the
        // class, CKA_SENSITIVE and the attribute's type.
        Put(key, CKA_CLASS, Ulong(keyClass));
        PutBool(key, CKA_SENSITIVE, true);
        Put(key, CKA_VALUE, Pattern(16, 5));
        Put(key, CKA_PRIME_2, Pattern(64, 6));
        Put(key, CKA_LABEL, Text("shown"));
        CAttributes target;
        MakeTemplate(target, {CKA_VALUE, CKA_PRIME_2, CKA_LABEL});
        const bool isKey = keyClass != CKO_DATA;
        // The data object carries CKA_SENSITIVE as well but is no key, so its values are given
        // out. For the two key classes the label is still delivered beside the withheld secrets.
        EXPECT_EQ(key.FillTemplate(target, false), isKey ? CKR_ATTRIBUTE_SENSITIVE : CKR_OK);
        EXPECT_EQ(target.GetLength(CKA_VALUE), isKey ? kAllOnes : 16u);
        EXPECT_EQ(target.GetLength(CKA_PRIME_2), isKey ? kAllOnes : 64u);
        EXPECT_EQ(Read(target, CKA_LABEL), Text("shown"));
    }
}

TEST_F(CAttributesFill, AllFlagWithEmptyTargetCopiesEverything)
{
    PutBool(m_key, CKA_SENSITIVE, true);
    CAttributes everything;
    // The all flag with a target that has no entries is a plain copy of the whole object, secrets
    // included and without an error. Callers that answer applications must not use this form.
    EXPECT_EQ(m_key.FillTemplate(everything, true), CKR_OK);
    EXPECT_EQ(everything.Count(), m_key.Count());
    EXPECT_EQ(Read(everything, CKA_PRIVATE_EXPONENT), Pattern(128, 77));

    // With a non-empty target the all flag still withholds.
    CAttributes target;
    MakeTemplate(target, {CKA_PRIVATE_EXPONENT});
    EXPECT_EQ(m_key.FillTemplate(target, true), CKR_ATTRIBUTE_SENSITIVE);
}

// ---- Consistency check -----------------------------------------------------------

TEST(CAttributesCheck, LabelSemicolonsAndTrustedObjects)
{
    CAttributes set;
    ASSERT_EQ(set.Reset(4), CKR_OK);
    Put(set, CKA_CLASS, Ulong(CKO_CERTIFICATE));
    // Check changes the set: each semicolon of the label becomes a blank and the length stays, so
    // ";a;b;;c;" turns into " a b  c ".
    Put(set, CKA_LABEL, Text(";a;b;;c;"));
    PutBool(set, CKA_TRUSTED, true);
    PutBool(set, CKA_MODIFIABLE, true);
    EXPECT_TRUE(set.Check());
    EXPECT_EQ(Read(set, CKA_LABEL), Text(" a b  c "));
    // A trusted object is made unmodifiable, whatever was stored.
    EXPECT_EQ(Read(set, CKA_MODIFIABLE), Bytes{0});

    PutBool(set, CKA_TRUSTED, false);
    // Stored again because the first Check set it to 0; without CKA_TRUSTED it has to stay 1.
    PutBool(set, CKA_MODIFIABLE, true);
    EXPECT_TRUE(set.Check());
    EXPECT_EQ(Read(set, CKA_MODIFIABLE), Bytes{1});
}

TEST(CAttributesCheck, UnavailableValuesOutsideTheAllowedKeysAreRefused)
{
    struct Case
    {
        CK_ULONG objectClass;
        CK_ULONG keyType;
        int extractable; // -1 absent
        CK_ATTRIBUTE_TYPE missing;
        bool valid;
    };
    // A value may be missing just in a private or secret key whose CKA_EXTRACTABLE is stored as 0,
    // and just where it is a part of that kind of key: an EC key may lack its parameters but not a
    // modulus, and a label must be there. For the secret key an absent CKA_EXTRACTABLE is refused
    // like 1.
    const Case cases[] = {
        {CKO_CERTIFICATE, kAllOnes, -1, CKA_VALUE, false},
        {CKO_PUBLIC_KEY, CKK_RSA, -1, CKA_MODULUS, false},
        {CKO_PRIVATE_KEY, CKK_RSA, 0, CKA_LABEL, false},
        {CKO_PRIVATE_KEY, CKK_RSA, 0, CKA_COEFFICIENT, true},
        {CKO_PRIVATE_KEY, CKK_EC, 0, CKA_EC_PARAMS, true},
        {CKO_PRIVATE_KEY, CKK_EC, 0, CKA_MODULUS, false},
        {CKO_PUBLIC_KEY, CKK_EC, -1, CKA_EC_PARAMS, false},
        {CKO_SECRET_KEY, 0x1F, 0, CKA_VALUE, true},
        {CKO_SECRET_KEY, 0x1F, 1, CKA_VALUE, false},
        {CKO_SECRET_KEY, 0x1F, -1, CKA_VALUE, false},
    };
    for (const Case& c : cases)
    {
        CAttributes set;
        ASSERT_EQ(set.Reset(4), CKR_OK);
        Put(set, CKA_CLASS, Ulong(c.objectClass));
        if (c.keyType != kAllOnes)
            Put(set, CKA_KEY_TYPE, Ulong(c.keyType));
        PutBool(set, CKA_TOKEN, true);
        if (c.extractable >= 0)
            PutBool(set, CKA_EXTRACTABLE, c.extractable);
        PutUnavailable(set, c.missing);
        EXPECT_EQ(set.Check(), c.valid) << std::hex << c.objectClass << " " << c.missing;
        if (c.valid)
        {
            // An accepted set drops the marked entry, so afterwards the type reads as absent and
            // not as unavailable.
            EXPECT_FALSE(set.Has(c.missing));
        }
    }
}

TEST(CAttributesCheck, PrivateKeysThatLostPartsMustStayUsable)
{
    const CK_ATTRIBUTE_TYPE rsaParts[] = {CKA_MODULUS,    CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT,
                                          CKA_PRIME_1,    CKA_PRIME_2,         CKA_EXPONENT_1,
                                          CKA_EXPONENT_2, CKA_COEFFICIENT};
    struct Case
    {
        CK_ULONG keyType;
        bool token;
        bool extractable;
        std::vector<CK_ATTRIBUTE_TYPE> kept;
        bool valid;
    };
    // A token key that is not extractable may lose every part. Other RSA keys must keep the two
    // primes with the public exponent, from which the rest can be computed, or the private
    // exponent with the modulus, which are enough for the private operation. The primes with the
    // modulus but no public exponent do not count. An EC key without its parts passes just as an
    // unextractable token key.
    const Case cases[] = {
        {CKK_RSA, false, false, {CKA_PRIME_1, CKA_PRIME_2, CKA_PUBLIC_EXPONENT}, true},
        {CKK_RSA, false, false, {CKA_PRIVATE_EXPONENT, CKA_MODULUS}, true},
        {CKK_RSA, false, false, {CKA_PRIME_1, CKA_PRIME_2, CKA_MODULUS}, false},
        {CKK_RSA, true, true, {CKA_PRIVATE_EXPONENT}, false},
        {CKK_RSA, true, true, {CKA_PRIVATE_EXPONENT, CKA_MODULUS}, true},
        {CKK_RSA, true, false, {}, true},
        {CKK_EC, true, false, {}, true},
        {CKK_EC, false, false, {}, false},
        {CKK_EC, true, true, {}, false},
    };
    for (const Case& c : cases)
    {
        CAttributes set;
        ASSERT_EQ(set.Reset(4), CKR_OK);
        Put(set, CKA_CLASS, Ulong(CKO_PRIVATE_KEY));
        Put(set, CKA_KEY_TYPE, Ulong(c.keyType));
        PutBool(set, CKA_TOKEN, c.token);
        PutBool(set, CKA_EXTRACTABLE, c.extractable);
        if (c.keyType == CKK_RSA)
        {
            for (CK_ATTRIBUTE_TYPE type : rsaParts)
            {
                // A part that is not kept is stored as unavailable instead of being left out,
                // because the check deals with parts marked as lost.
                if (std::find(c.kept.begin(), c.kept.end(), type) != c.kept.end())
                    Put(set, type, Pattern(64, static_cast<uint8_t>(type)));
                else
                    PutUnavailable(set, type, kAttributeWithheld);
            }
        }
        else
        {
            PutUnavailable(set, CKA_EC_PARAMS);
            PutUnavailable(set, CKA_VALUE, kAttributeWithheld);
        }
        EXPECT_EQ(set.Check(), c.valid) << c.keyType << " token " << c.token << " kept " << c.kept.size();
    }
}

// ---- EC keys against their curve (curve data from OpenSSL) ------------------------

Bytes DerOid(const char* dotted)
{
    // The 1 restricts the text to dotted numbers. A text that cannot be converted gives an empty
    // vector.
    ASN1_OBJECT* object = OBJ_txt2obj(dotted, 1);
    Bytes der;
    if (object)
    {
        // The first call just measures. The second moves the pointer it is given past the output,
        // so it gets a copy and not the vector's own address. The result includes tag and length:
        // 1.3.132.0.34 becomes 06 05 2B 81 04 00 22.
        const int length = i2d_ASN1_OBJECT(object, nullptr);
        der.resize(length > 0 ? length : 0);
        uint8_t* out = der.data();
        i2d_ASN1_OBJECT(object, &out);
        ASN1_OBJECT_free(object);
    }
    return der;
}

// A fresh key pair of the named group: the uncompressed public point
// (04 || X || Y) and the private value.
bool OpenSslEcKey(const char* group, Bytes& point, Bytes& privateValue)
{
    EVP_PKEY* key = EVP_EC_gen(group);
    if (!key)
        return false;
    uint8_t buffer[256];
    size_t length = 0;
    bool ok =
        EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, buffer, sizeof(buffer), &length) == 1;
    point.assign(buffer, buffer + length);
    // Starts as null so that OpenSSL allocates the number, which is then ours to free. If an
    // earlier step failed it is still null, and freeing null is allowed.
    BIGNUM* d = nullptr;
    ok = ok && EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d) == 1;
    if (ok)
    {
        // Leading zero bytes are dropped, so the private value of a P-256 key is now and then
        // shorter than 32 bytes. The check for private values accepts that.
        privateValue.resize(BN_num_bytes(d));
        BN_bn2bin(d, privateValue.data());
    }
    BN_clear_free(d);
    EVP_PKEY_free(key);
    return ok;
}

// CKA_EC_POINT as this system writes it: an OCTET STRING of X || Y.
Bytes SystemPoint(const Bytes& uncompressed)
{
    Bytes out(uncompressed.size() + 1);
    // This 04 is the tag of the OCTET STRING; the equal-looking format byte of the input is left
    // out. A P-256 point of 65 bytes becomes 04 40 and 64 bytes of coordinates, 66 in total. The
    // single length byte holds up to 127, which covers P-384 with 96 but not P-521 with 132.
    out[0] = 0x04;
    out[1] = static_cast<uint8_t>(uncompressed.size() - 1);
    std::memcpy(out.data() + 2, uncompressed.data() + 1, uncompressed.size() - 1);
    return out;
}

bool CheckEcKey(CK_ULONG objectClass, const Bytes& params, CK_ATTRIBUTE_TYPE type, const Bytes& value)
{
    CAttributes set;
    // EXPECT and not ASSERT, since ASSERT needs a function without a return value. The key holds
    // just class, key type, curve and the attribute under test, so the result depends on the last
    // two.
    EXPECT_EQ(set.Reset(4), CKR_OK);
    Put(set, CKA_CLASS, Ulong(objectClass));
    Put(set, CKA_KEY_TYPE, Ulong(CKK_EC));
    Put(set, CKA_EC_PARAMS, params);
    Put(set, type, value);
    return set.Check();
}

TEST(CAttributesCheck, EcPublicPointsMustLieOnTheCurve)
{
    Bytes point, d;
    ASSERT_TRUE(OpenSslEcKey("P-256", point, d));
    ASSERT_EQ(point.size(), 65u);
    const Bytes p256 = DerOid("1.2.840.10045.3.1.7");
    Bytes offCurve = point;
    // Flips the lowest bit of Y. A given X has just two matching values of Y, so the changed point
    // is off the curve while its length and form stay right.
    offCurve.back() ^= 1;
    // The point is accepted both wrapped in an OCTET STRING and in the plain 65-byte form. Both
    // begin with 04, so the first byte does not tell them apart.
    EXPECT_TRUE(CheckEcKey(CKO_PUBLIC_KEY, p256, CKA_EC_POINT, SystemPoint(point)));
    EXPECT_TRUE(CheckEcKey(CKO_PUBLIC_KEY, p256, CKA_EC_POINT, point));
    EXPECT_FALSE(CheckEcKey(CKO_PUBLIC_KEY, p256, CKA_EC_POINT, SystemPoint(offCurve)));
    EXPECT_FALSE(CheckEcKey(CKO_PUBLIC_KEY, p256, CKA_EC_POINT, Bytes{}));
    // A public key with no point at all is refused just like one with an empty point.
    EXPECT_FALSE(CheckEcKey(CKO_PUBLIC_KEY, p256, CKA_LABEL, Text("no point")));
    // secp256k1 is not among the curves of the module.
    EXPECT_FALSE(CheckEcKey(CKO_PUBLIC_KEY, DerOid("1.3.132.0.10"), CKA_EC_POINT, SystemPoint(point)));

    Bytes point384, d384;
    ASSERT_TRUE(OpenSslEcKey("P-384", point384, d384));
    EXPECT_TRUE(CheckEcKey(CKO_PUBLIC_KEY, DerOid("1.3.132.0.34"), CKA_EC_POINT, SystemPoint(point384)));
    // A valid P-384 point under the P-256 parameters: the point is judged by the curve the key
    // names, not by its own length.
    EXPECT_FALSE(CheckEcKey(CKO_PUBLIC_KEY, p256, CKA_EC_POINT, SystemPoint(point384)));
}

TEST(CAttributesCheck, EcPrivateValuesMustFitTheCurve)
{
    Bytes point, d;
    ASSERT_TRUE(OpenSslEcKey("P-256", point, d));
    const Bytes p256 = DerOid("1.2.840.10045.3.1.7");
    const Bytes p521 = DerOid("1.3.132.0.35");
    // Thirty-two bytes of FF exceed the order of P-256 and are still expected to pass: the check
    // is about the number of bits, not about the exact range.
    Bytes full256(32, 0xFF);
    Bytes long256(33, 0x01);
    // P-521 needs 66 bytes, or 528 bits, of which the first byte may use one. A first byte of 01
    // makes 521 bits and fits; 02 makes 522 and does not.
    Bytes ok521(66, 0xFF);
    ok521[0] = 0x01;
    Bytes high521 = ok521;
    high521[0] = 0x02;
    struct Case
    {
        const Bytes* params;
        Bytes value;
        bool valid;
    };
    // Shorter values pass, as 31 and 65 bytes show, because leading zeros may be dropped. An empty
    // value does not.
    const Case cases[] = {
        {&p256, d, true},        {&p256, full256, true},         {&p256, Bytes(31, 0xFF), true},
        {&p256, long256, false}, {&p256, Bytes{}, false},        {&p521, ok521, true},
        {&p521, high521, false}, {&p521, Bytes(65, 0xFF), true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CheckEcKey(CKO_PRIVATE_KEY, *c.params, CKA_VALUE, c.value), c.valid) << c.value.size();
    EXPECT_FALSE(CheckEcKey(CKO_PRIVATE_KEY, DerOid("1.3.132.0.10"), CKA_VALUE, d));
}

// ---- Template checks --------------------------------------------------------------

TEST(CAttributesCheck, GenerateAndCopyTemplates)
{
    struct Case
    {
        CK_ATTRIBUTE_TYPE type;
        Bytes value;
        bool generate;
        bool copy;
    };
    // For CKA_EXTRACTABLE the value decides: a copy may set it to 0 but not to 1. CKA_TRUSTED and
    // CKA_NEVER_EXTRACTABLE are refused in both templates even with the value 0. Key material is
    // refused when generating, since the generation produces it, and sizes are refused when
    // copying.
    const Case cases[] = {
        {CKA_LABEL, Text("l"), true, true},
        {CKA_LOCAL, {1}, false, false},
        {CKA_TRUSTED, {0}, false, false},
        {CKA_MODULUS, Pattern(8, 1), false, true},
        {CKA_MODULUS_BITS, Ulong(1024), true, false},
        {CKA_VALUE, Pattern(8, 1), false, true},
        {CKA_PRIME, Pattern(8, 1), false, true},
        {CKA_VALUE_BITS, Ulong(8), true, false},
        {CKA_EXTRACTABLE, {1}, true, false},
        {CKA_EXTRACTABLE, {0}, true, true},
        {CKA_NEVER_EXTRACTABLE, {0}, false, false},
    };
    for (const Case& c : cases)
    {
        CAttributes set;
        ASSERT_EQ(set.Reset(1), CKR_OK);
        Put(set, c.type, c.value);
        EXPECT_EQ(set.CheckGenerateTemplate(), c.generate) << std::hex << c.type;
        EXPECT_EQ(set.CheckCopyTemplate(), c.copy) << std::hex << c.type;
    }
}

TEST(CAttributesCheck, Sensitivity)
{
    struct Case
    {
        int isPrivate; // -1 absent
        CK_ULONG objectClass;
        bool sensitive;
    };
    // Private and secret keys are sensitive even with CKA_PRIVATE 0 or absent. For the other
    // classes CKA_PRIVATE decides, and absent counts as not private.
    const Case cases[] = {{1, CKO_DATA, true},         {0, CKO_DATA, false},
                          {-1, CKO_PRIVATE_KEY, true}, {0, CKO_SECRET_KEY, true},
                          {0, CKO_PUBLIC_KEY, false},  {-1, CKO_CERTIFICATE, false}};
    for (const Case& c : cases)
    {
        CAttributes set;
        ASSERT_EQ(set.Reset(2), CKR_OK);
        if (c.isPrivate >= 0)
            PutBool(set, CKA_PRIVATE, c.isPrivate);
        Put(set, CKA_CLASS, Ulong(c.objectClass));
        EXPECT_EQ(set.IsSensitive(), c.sensitive);
    }
}

// ---- Locking ------------------------------------------------------------------------

TEST(CAttributesLock, ConcurrentChangesAndCrosswiseCopies)
{
    CAttributes a, b;
    ASSERT_EQ(a.Reset(2), CKR_OK);
    ASSERT_EQ(b.Reset(2), CKR_OK);
    // Two threads copy from each other's set at the same time. If each held its own set's lock
    // while waiting for the other's, both would wait for ever and the test would hang.
    auto work = [](CAttributes& mine, CAttributes& other, uint8_t seed)
    {
        for (int i = 0; i < 300; ++i)
        {
            // The length is 1 to 200 and changes from pass to pass, so values keep moving within
            // the block while others read. Return codes are ignored because they depend on the
            // interleaving.
            const Bytes value = Pattern(1 + (i * 37 + seed) % 200, seed);
            mine.SetValue(CKA_ID, value.data(), value.size());
            mine.SetValue(0x80000000 + (i % 7), value.data(), value.size());
            mine.CopyFrom(other, true);
            CK_ULONG length = 0;
            Bytes buffer(256);
            // Set before each read because the call overwrites it; 256 bytes hold the longest
            // value of 200.
            length = buffer.size();
            mine.GetAttributeValue(CKA_ID, buffer.data(), &length);
            // Removes five of the seven vendor types used above, so removals meet types that are
            // being replaced or copied in.
            mine.Remove(0x80000000 + (i % 5));
        }
    };
    std::thread one(work, std::ref(a), std::ref(b), 1);
    std::thread two(work, std::ref(b), std::ref(a), 2);
    // The main thread joins in on the first set and copies it onto itself, which must neither wait
    // for its own lock nor lose values.
    work(a, a, 3);
    one.join();
    two.join();
    // Whatever the interleaving, every stored value is one of the written ones.
    const Bytes id = Read(a, CKA_ID);
    // No thread removes CKA_ID and the shortest value written has one byte, so an empty result
    // would be a lost value.
    ASSERT_FALSE(id.empty());
    // The patterns of the three seeds differ in every byte, so a value put together from two
    // writers equals none of them.
    EXPECT_TRUE(id == Pattern(id.size(), 1) || id == Pattern(id.size(), 2) || id == Pattern(id.size(), 3));
}

// ---- Trace ----------------------------------------------------------------------------

std::vector<std::string> g_lines;

// The callback is a plain function without a context argument, so the lines go into a global. The
// length comes separately, and the line break is cut off so that tests can compare the bare text.
void Capture(const char* line, int32_t length)
{
    std::string text(line, static_cast<size_t>(length));
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    g_lines.push_back(text);
}

class CAttributesTrace : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The order matters: the list is cleared and the callback installed after opening, so
        // lines written while opening do not count towards the test.
        TraceOpen(nullptr);
        g_lines.clear();
        TraceSetCallback(Capture);
    }
    // Without this the callback would stay installed and tests that follow would go on filling the
    // list.
    void TearDown() override { TraceSetCallback(nullptr); }

    static std::string All()
    {
        // Each line gets its break back, so that a search can cover a type line together with its
        // value line.
        std::string all;
        for (const std::string& line : g_lines)
            all += line + "\n";
        return all;
    }
};

std::string Hex(const Bytes& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (uint8_t b : bytes)
    {
        text += digits[b >> 4];
        text += digits[b & 0xF];
    }
    return text;
}

TEST_F(CAttributesTrace, SetTraceShowsPublicValuesAndHidesSecrets)
{
    // 130 bytes is two more than the 128 the trace prints of a value, so the shortened form would
    // be seen if this secret were shown.
    const Bytes exponent = Pattern(130, 0x21);
    const Bytes modulus = Pattern(6, 0xC0);
    CAttributes key;
    ASSERT_EQ(key.Reset(5), CKR_OK);
    Put(key, CKA_CLASS, Ulong(CKO_PRIVATE_KEY));
    Put(key, CKA_LABEL, Text("My key"));
    Put(key, CKA_MODULUS, modulus);
    Put(key, CKA_PRIVATE_EXPONENT, exponent);
    Put(key, CKA_VALUE, Pattern(20, 0x55));
    PutUnavailable(key, CKA_PRIME_1);
    Put(key, CKA_ID, Bytes{});
    Put(key, CKA_EC_POINT, Pattern(130, 0x31));
    key.TraceTemplate();

    // The class makes the set sensitive. Numbers appear as their bytes in memory, so 3 is 03
    // followed by zeros. CKA_EC_POINT prints two tildes for each of the 128 bytes it would show,
    // then the full length of 130. A missing value and an empty one have texts of their own.
    const std::vector<std::string> expected = {
        "  Template[0] type:  CKA_CLASS",
        "              value: 0x0300000000000000 (8)",
        "  Template[1] type:  CKA_LABEL",
        "              value: 'My key'",
        "  Template[2] type:  CKA_MODULUS",
        "              value: 0x" + Hex(modulus) + " (6)",
        "  Template[3] type:  CKA_PRIVATE_EXPONENT",
        "              value: ********",
        "  Template[4] type:  CKA_VALUE",
        "              value: ********",
        "  Template[5] type:  CKA_PRIME_1",
        "              value: [invalid]",
        "  Template[6] type:  CKA_ID",
        "              value: [null] (0)",
        // Other secret-valued types of a sensitive object show only their length.
        "  Template[7] type:  CKA_EC_POINT",
        "              value: 0x" + std::string(256, '~') + "... (130)",
    };
    EXPECT_EQ(g_lines, expected);
}

TEST_F(CAttributesTrace, ApplicationTemplatesAreMaskedAndLeftUnchanged)
{
    CK_ULONG secretClass = CKO_SECRET_KEY;
    CK_BBOOL no = 0;
    uint8_t key[16];
    for (size_t i = 0; i < sizeof(key); ++i)
        key[i] = static_cast<uint8_t>(0xA0 + i);
    char password[] = "pkcs12-secret";
    uint8_t big[5] = {'a', 'b', 'c', 'd', 'e'};
    uint8_t exponent[16];
    // 0x5A is the letter Z: a leak would read ZZZZ as text or 5A5A as hexadecimal, and both are
    // searched for below.
    std::memset(exponent, 0x5A, sizeof(exponent));
    // CKA_PRIVATE false comes first: the class still makes the template sensitive.
    CK_ATTRIBUTE tmpl[] = {
        {CKA_PRIVATE, &no, 1},
        {CKA_CLASS, &secretClass, sizeof(secretClass)},
        {CKA_VALUE, key, sizeof(key)},
        {CKA_VENDOR_PKCS12_PASSWORD, password, sizeof(password) - 1},
        {CKA_LABEL, big, 0x1000005},
        {CKA_PRIVATE_EXPONENT, exponent, sizeof(exponent)},
        {CKA_ID, nullptr, 4},
        {CKA_SUBJECT, reinterpret_cast<void*>(kAttributeUnavailable), 0},
        {0x12345, big, 0},
    };
    // Copies the entries, not the values they point to. One entry has a length the trace cuts
    // down, and this shows that the cut is not written into the caller's array.
    CK_ATTRIBUTE before[9];
    std::memcpy(before, tmpl, sizeof(tmpl));
    TraceAttributeTemplate(tmpl, 9);
    EXPECT_EQ(std::memcmp(before, tmpl, sizeof(tmpl)), 0);

    const std::string all = All();
    EXPECT_EQ(all.find(Hex(Bytes(key, key + sizeof(key)))), std::string::npos) << all;
    EXPECT_EQ(all.find("pkcs12-secret"), std::string::npos) << all;
    EXPECT_EQ(all.find("5A5A"), std::string::npos) << all;
    EXPECT_EQ(all.find("ZZZZ"), std::string::npos) << all;
    // The label claims 0x1000005 bytes, or 16777221, but its buffer has five. The trace reports
    // the size and prints five, which is what remains without the 0x1000000. The last three parts
    // tell apart a null address with a length, the unavailable mark, and a real address with
    // length 0.
    const std::vector<std::string> wanted = {
        "  Template[2] type:  CKA_VALUE\n              value: ********\n",
        "  Template[3] type:  0xFFFF0005\n              value: ********\n",
        "Attributes - Value 4 too big (16777221 bytes)\n  Template[4] type:  CKA_LABEL\n"
        "              value: 'abcde'\n",
        "  Template[5] type:  CKA_PRIVATE_EXPONENT\n              value: ********\n",
        "  Template[6] type:  CKA_ID\n              value: [null] (4)\n",
        "  Template[7] type:  CKA_SUBJECT\n              value: [invalid]\n",
        "  Template[8] type:  0x00012345\n              value: [empty]\n",
    };
    for (const std::string& part : wanted)
        EXPECT_NE(all.find(part), std::string::npos) << part << "\n---\n" << all;
}

TEST_F(CAttributesTrace, PublicObjectsShowTheirValues)
{
    const Bytes certificate = Pattern(200, 0x30);
    CAttributes set;
    ASSERT_EQ(set.Reset(3), CKR_OK);
    Put(set, CKA_CLASS, Ulong(CKO_CERTIFICATE));
    Put(set, CKA_VALUE, certificate);
    PutBool(set, CKA_TOKEN, true);
    set.TraceTemplate();
    ASSERT_EQ(g_lines.size(), 6u);
    EXPECT_EQ(g_lines[3], "              value: 0x" +
                              Hex(Bytes(certificate.begin(), certificate.begin() + 128)) + "... (200)");
    // A single byte is shown without its length.
    EXPECT_EQ(g_lines[5], "              value: 0x01");

    // Without a class nothing says the value is public.
    g_lines.clear();
    ASSERT_EQ(set.Remove(CKA_CLASS), CKR_OK);
    set.TraceTemplate();
    ASSERT_EQ(g_lines.size(), 4u);
    EXPECT_EQ(g_lines[1], "              value: ********");
}

// One template of the masking table: the entries before the value, the
// value's type, how the caller vouches for the class, and whether the value
// may be shown.
struct MaskCase
{
    const char* name;
    std::vector<std::pair<CK_ATTRIBUTE_TYPE, Bytes>> before;
    CK_ATTRIBUTE_TYPE type;
    TraceClass objectClass;
    bool shown;
};

TEST_F(CAttributesTrace, KeyValuesAreMaskedByTypeWhateverTheTemplate)
{
    const Bytes no{0};
    const Bytes yes{1};
    const Bytes certificate = Ulong(CKO_CERTIFICATE);
    const Bytes publicKey = Ulong(CKO_PUBLIC_KEY);
    const Bytes data = Ulong(CKO_DATA);
    // Key parts are hidden under any class. CKA_VALUE is shown for a certificate, a public key, or
    // a data object that says CKA_PRIVATE is 0. Entries that contradict each other hide the value,
    // as does a class of four bytes, although 01 00 00 00 would read as a certificate. With
    // TraceClass::Unknown the class in the template is not relied on.
    const MaskCase cases[] = {
        {"key part without a class", {}, CKA_PRIME_1, TraceClass::FromTemplate, false},
        {"private exponent of a public key",
         {{CKA_CLASS, publicKey}},
         CKA_PRIVATE_EXPONENT,
         TraceClass::FromTemplate,
         false},
        {"prime 2", {{CKA_CLASS, certificate}}, CKA_PRIME_2, TraceClass::FromTemplate, false},
        {"exponent 1", {{CKA_PRIVATE, no}}, CKA_EXPONENT_1, TraceClass::FromTemplate, false},
        {"exponent 2", {}, CKA_EXPONENT_2, TraceClass::FromTemplate, false},
        {"coefficient", {}, CKA_COEFFICIENT, TraceClass::FromTemplate, false},
        {"value without a class", {}, CKA_VALUE, TraceClass::FromTemplate, false},
        {"EC private value after CKA_PRIVATE false",
         {{CKA_PRIVATE, no}, {CKA_CLASS, Ulong(CKO_PRIVATE_KEY)}, {CKA_KEY_TYPE, Ulong(CKK_EC)}},
         CKA_VALUE,
         TraceClass::FromTemplate,
         false},
        {"secret key value",
         {{CKA_CLASS, Ulong(CKO_SECRET_KEY)}},
         CKA_VALUE,
         TraceClass::FromTemplate,
         false},
        {"unknown class",
         {{CKA_CLASS, Ulong(CKO_VENDOR_DEFINED)}},
         CKA_VALUE,
         TraceClass::FromTemplate,
         false},
        {"certificate value", {{CKA_CLASS, certificate}}, CKA_VALUE, TraceClass::FromTemplate, true},
        {"public key value", {{CKA_CLASS, publicKey}}, CKA_VALUE, TraceClass::FromTemplate, true},
        {"certificate class the caller does not vouch for",
         {{CKA_CLASS, certificate}},
         CKA_VALUE,
         TraceClass::Unknown,
         false},
        {"certificate and then secret key",
         {{CKA_CLASS, certificate}, {CKA_CLASS, Ulong(CKO_SECRET_KEY)}},
         CKA_VALUE,
         TraceClass::FromTemplate,
         false},
        {"class of four bytes", {{CKA_CLASS, Bytes{1, 0, 0, 0}}}, CKA_VALUE, TraceClass::FromTemplate, false},
        {"data object without CKA_PRIVATE", {{CKA_CLASS, data}}, CKA_VALUE, TraceClass::FromTemplate, false},
        {"private data object",
         {{CKA_CLASS, data}, {CKA_PRIVATE, yes}},
         CKA_VALUE,
         TraceClass::FromTemplate,
         false},
        {"data object private in a second entry",
         {{CKA_PRIVATE, no}, {CKA_CLASS, data}, {CKA_PRIVATE, yes}},
         CKA_VALUE,
         TraceClass::FromTemplate,
         false},
        {"public data object",
         {{CKA_CLASS, data}, {CKA_PRIVATE, no}},
         CKA_VALUE,
         TraceClass::FromTemplate,
         true},
    };
    // Printable, so that a value let through would show as text; and a
    // binary one, shown as hexadecimal.
    const Bytes values[] = {Text("the-key-material-0123456789"), Pattern(40, 0x81)};
    for (const MaskCase& c : cases)
        for (const Bytes& value : values)
        {
            g_lines.clear();
            std::vector<CK_ATTRIBUTE> tmpl;
            for (const auto& [type, bytes] : c.before)
                tmpl.push_back({type, const_cast<uint8_t*>(bytes.data()), bytes.size()});
            // The template needs an address that is not const, so each pass works on its own copy
            // of the value.
            Bytes copy = value;
            tmpl.push_back({c.type, copy.data(), copy.size()});
            TraceAttributeTemplate(tmpl.data(), tmpl.size(), c.objectClass);
            const std::string all = All();
            const std::string raw(value.begin(), value.end());
            // Both forms are searched whole, which works because the values have 28 and 40 bytes
            // and so stay below the length at which the trace cuts off.
            const bool rawShown = all.find(raw) != std::string::npos;
            const bool hexShown = all.find(Hex(value)) != std::string::npos;
            EXPECT_EQ(rawShown || hexShown, c.shown) << c.name << "\n" << all;
            // Looks for the mask as well, so a value that simply vanished from the trace would not
            // pass as hidden.
            EXPECT_EQ(all.find("value: ********") != std::string::npos, !c.shown) << c.name << "\n" << all;
        }

    // A stored set: the key parts stay hidden even in a public key's set.
    g_lines.clear();
    CAttributes set;
    ASSERT_EQ(set.Reset(3), CKR_OK);
    Put(set, CKA_CLASS, publicKey);
    Put(set, CKA_PRIME_1, values[1]);
    Put(set, CKA_VALUE, values[1]);
    set.TraceTemplate();
    ASSERT_EQ(g_lines.size(), 6u);
    EXPECT_EQ(g_lines[3], "              value: ********");
    EXPECT_EQ(g_lines[5], "              value: 0x" + Hex(values[1]) + " (40)");
    // A data object's value is shown only when it says it is not private.
    g_lines.clear();
    CAttributes object;
    ASSERT_EQ(object.Reset(3), CKR_OK);
    Put(object, CKA_CLASS, data);
    Put(object, CKA_VALUE, values[1]);
    object.TraceTemplate();
    EXPECT_EQ(All().find(Hex(values[1])), std::string::npos) << All();
    // This adds CKA_PRIVATE behind the value, and the value is still shown: the whole set is
    // looked at before its entries are printed.
    PutBool(object, CKA_PRIVATE, false);
    g_lines.clear();
    object.TraceTemplate();
    EXPECT_NE(All().find(Hex(values[1])), std::string::npos) << All();
}

TEST_F(CAttributesTrace, NothingIsReadWithTracingOff)
{
    WatchedPage page;
    ASSERT_TRUE(page.IsReady());
    CK_ULONG certificate = CKO_CERTIFICATE;
    // Two values lie on the watched page, so reading either of them is noticed. The class is
    // elsewhere and marks the template as public.
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &certificate, sizeof certificate},
                           {CKA_LABEL, page.Data(), 64},
                           {CKA_SUBJECT, page.Data() + 64, 1000}};
    CAttributes set;
    ASSERT_EQ(set.Reset(2), CKR_OK);
    Put(set, CKA_SUBJECT, Pattern(100, 1));

    // Tracing on: the trace reads the values (which shows that the page
    // notices it).
    page.Watch('a');
    TraceAttributeTemplate(tmpl, 3);
    EXPECT_TRUE(page.Touched());
    EXPECT_FALSE(g_lines.empty());

    // Tracing off: neither the template nor the entries are read, and no
    // line is made.
    TraceSetCallback(nullptr);
    // Makes sure that taking out the callback has switched tracing off; otherwise the checks below
    // would test the wrong state.
    ASSERT_FALSE(TraceIsOn());
    g_lines.clear();
    page.Watch('a');
    TraceAttributeTemplate(tmpl, 3);
    EXPECT_FALSE(page.Touched());
    // The array itself sits on the watched page too.
    page.Watch(0);
    // Here the entries themselves are on the page. Looking at a type or length before asking
    // whether tracing is on would already touch it.
    TraceAttributeTemplate(reinterpret_cast<const CK_ATTRIBUTE*>(page.Data()), 4);
    EXPECT_FALSE(page.Touched());
    set.TraceTemplate();
    EXPECT_TRUE(g_lines.empty());
}

TEST_F(CAttributesTrace, RefusalsAreTraced)
{
    CAttributes set;
    ASSERT_EQ(set.Reset(1), CKR_OK);
    uint32_t four = 1;
    // SetValue takes a class of four bytes as wrong, whereas SetItem converts such a value to
    // eight.
    EXPECT_EQ(set.SetValue(CKA_CLASS, &four, 4), CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(set.SetValue(CKA_OWNER, &four, 4), CKR_ATTRIBUTE_TYPE_INVALID);
    const std::vector<std::string> expected = {"Attributes - Type CKA_CLASS has invalid data",
                                               "Attributes - Type CKA_OWNER is invalid"};
    // Compares the whole list: one line for each refusal and none from Reset.
    EXPECT_EQ(g_lines, expected);
}

} // namespace
