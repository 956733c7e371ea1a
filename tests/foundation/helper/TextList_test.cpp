/*
 * Checks helpers for three text forms: null-terminated arrays of C strings, semicolon-separated
 * lists of "value,key" pairs, and distinguished names. Arrays are turned into vectors for
 * comparison, while pair lists and names are searched into a caller's buffer. Results made on the
 * heap go back through StrListFree for arrays and free for pair lists. The OID lookup is
 * process-wide state, so the test that sets it also clears it.
 */
#include "foundation/helper/TextList.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// Stops at the null pointer, not at an empty string, so "" counts as an item. A null list gives an
// empty vector, which is why the split test checks for null separately.
std::vector<std::string> Items(char** list)
{
    std::vector<std::string> items;
    for (char** p = list; p && *p; ++p)
        items.emplace_back(*p);
    return items;
}

TEST(TextListTest, StringLists)
{
    char** list = nullptr;
    char* added = StrListAdd(&list, "one");
    ASSERT_NE(added, nullptr);
    EXPECT_STREQ(added, "one");
    ASSERT_NE(StrListAdd(&list, ""), nullptr);
    ASSERT_NE(StrListAdd(&list, "three"), nullptr);
    EXPECT_EQ(StrListAdd(&list, nullptr), nullptr);
    EXPECT_EQ(Items(list), (std::vector<std::string>{"one", "", "three"}));
    EXPECT_EQ(list[3], nullptr);
    StrListFree(&list);
    EXPECT_EQ(list, nullptr);
    // The first call left the pointer null, so freeing again must do nothing.
    StrListFree(&list);

    // Splitting ends at the first empty field: "a;b;;c" gives "a" and "b" and drops "c". When no
    // field comes first, as in ";a", the result is null rather than an empty array.
    struct
    {
        const char* text;
        std::vector<std::string> items;
    } splits[] = {
        {"a;bb;ccc", {"a", "bb", "ccc"}}, {"a;b;;c", {"a", "b"}}, {"a;", {"a"}}, {"", {}}, {";a", {}},
    };
    for (const auto& c : splits)
    {
        char** split = StrListSplit(c.text);
        EXPECT_EQ(Items(split), c.items) << c.text;
        EXPECT_EQ(split == nullptr, c.items.empty()) << c.text;
        StrListFree(&split);
    }
    // A field keeps 255 characters; the other 45 are dropped and do not spill into the next field.
    const std::string longField(300, 'x');
    char** split = StrListSplit((longField + ";y").c_str());
    EXPECT_EQ(Items(split), (std::vector<std::string>{std::string(255, 'x'), "y"}));
    StrListFree(&split);
}

TEST(TextListTest, PairListLookup)
{
    // A listed key matches when the searched key starts with it, so "card1" answers "card1-extra",
    // and "*" matches any key. A lone item without a comma answers every key, but in front of a
    // pair it is skipped. An empty item ends the search. "long-value" has 10 characters and needs
    // a size of 11.
    struct
    {
        const char* list;
        const char* key;
        size_t size;
        const char* value; // null: not found
    } cases[] = {
        {"plain", "anything", 16, "plain"},
        {"v1,card1;v2,card2", "card2", 16, "v2"},
        {"v1,card1;v2,card2", "card1-extra", 16, "v1"},
        {"v1,card1;v2,card2", "card3", 16, nullptr},
        {"any,*;v2,card2", "card2", 16, "any"},
        {"alice,bob", "alice", 16, "bob"},
        {"skipped;v,k", "k", 16, "v"},
        {"a,b;;c,k", "k", 16, nullptr},
        {"long-value,k", "k", 10, nullptr},
        {"long-value,k", "k", 11, "long-value"},
    };
    for (const auto& c : cases)
    {
        // A miss must clear the flag and leave the buffer alone, hence the opposite starting
        // values.
        char buffer[16] = "stale";
        bool found = true;
        const size_t length = StrPairListLookup(c.list, c.key, buffer, c.size, &found);
        EXPECT_EQ(found, c.value != nullptr) << c.list << " " << c.key;
        EXPECT_EQ(length, c.value ? std::strlen(c.value) : 0) << c.list << " " << c.key;
        EXPECT_STREQ(buffer, c.value ? c.value : "stale") << c.list << " " << c.key;
    }
    char buffer[4];
    bool found = false;
    EXPECT_EQ(StrPairListLookup(",k", "k", buffer, sizeof(buffer), &found), 0u);
    EXPECT_TRUE(found) << "an empty value found is not the same as none";
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(StrPairListLookup("x,y", "k", buffer, sizeof(buffer), &found), 0u);
    EXPECT_FALSE(found);
}

TEST(TextListTest, PairListSet)
{
    // The second argument is the key and the third the value: "k4", "v4" puts "v4,k4" in front.
    // The maximum counts the new pair too, with 0 for no limit. Setting "k2" also removes a pair
    // keyed "k", by the same prefix rule as the lookup. A null value only removes.
    struct
    {
        const char* list;
        const char* value;
        const char* key;
        size_t maximum;
        const char* expected;
    } cases[] = {
        {"v1,k1;v2,k2;v3,k3", "k4", "v4", 3, "v4,k4;v1,k1;v2,k2"},
        {"v1,k1;v2,k2;v3,k3", "k2", "new", 0, "new,k2;v1,k1;v3,k3"},
        {"v1,k;v2,k2;v3,x", "k2", "new", 0, "new,k2;v3,x"},
        {"v1,k1;v2,k2", "k1", nullptr, 0, "v2,k2"},
        {"", "k", "v", 0, "v,k"},
        {nullptr, "k", "v", 0, "v,k"},
        {"v1,k1;;v2,k2", "x", "v", 0, "v,x;v1,k1"},
        {"v1,k1;v2,k2", "x", nullptr, 1, "v1,k1"},
    };
    for (const auto& c : cases)
    {
        char* list = StrPairListSet(c.list, c.value, c.key, c.maximum);
        ASSERT_NE(list, nullptr);
        EXPECT_STREQ(list, c.expected) << (c.list ? c.list : "(null)") << " " << c.value;
        std::free(list);
    }

    // What is set is what the lookup finds, and older pairs stay reachable.
    char* list = StrPairListSet("old,user1", "user2", "value2", 0);
    char buffer[16];
    EXPECT_EQ(StrPairListLookup(list, "user2", buffer, sizeof(buffer)), 6u);
    EXPECT_STREQ(buffer, "value2");
    EXPECT_EQ(StrPairListLookup(list, "user1", buffer, sizeof(buffer)), 3u);
    EXPECT_STREQ(buffer, "old");
    std::free(list);
}

TEST(TextListTest, DistinguishedNameValues)
{
    const char* dn = "CN=Alice, OU=Dev,OU=Ops, O=Example Org, 2.5.4.3=Bob";
    struct
    {
        const char* attribute;
        size_t size;
        const char* values; // null: none
    } cases[] = {
        {"OU", 64, "Dev, Ops"},
        {"ou", 64, "Dev, Ops"},
        {"2.5.4.11", 64, "Dev, Ops"},
        {"2.5.4.3", 64, "Alice, Bob"},
        {"CN", 64, "Alice"},
        {"O", 64, "Example Org"},
        {"C", 64, nullptr},
        {"2.5.4.5", 64, nullptr},
        {"OU", 4, "Dev"},
        {"OU", 9, "Dev, Ops"},
        {"OU", 8, "Dev"},
        {"OU", 3, nullptr},
    };
    for (const auto& c : cases)
    {
        char buffer[64];
        const char* result = DnGetAttributeValues(dn, c.attribute, buffer, c.size);
        if (!c.values)
        {
            EXPECT_EQ(result, nullptr) << c.attribute;
            continue;
        }
        ASSERT_EQ(result, buffer) << c.attribute << " " << c.size;
        EXPECT_STREQ(buffer, c.values) << c.attribute << " " << c.size;
    }

    EXPECT_STREQ(DnOidToNameKey("0.9.2342.19200300.100.1.25"), "DC");
    EXPECT_STREQ(DnOidToNameKey("1.2.840.113549.1.9.1"), "E");
    EXPECT_EQ(DnOidToNameKey("2.5.4.5"), nullptr);
    // The hook names an OID that gave null just before; the name then matches "serialNumber"
    // regardless of case.
    DnSetOidKeyLookup([](const char* oid) -> const char*
                      { return std::string(oid) == "2.5.4.5" ? "SERIALNUMBER" : nullptr; });
    char buffer[32];
    EXPECT_STREQ(DnGetAttributeValues("serialNumber=42, CN=x", "2.5.4.5", buffer, sizeof(buffer)), "42");
    DnSetOidKeyLookup(nullptr);
    EXPECT_EQ(DnGetAttributeValues("serialNumber=42", "2.5.4.5", buffer, sizeof(buffer)), nullptr);
}

} // namespace
