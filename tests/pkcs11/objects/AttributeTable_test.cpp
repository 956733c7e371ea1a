// The attribute table as a lookup: one row per type, found by its type,
// and the vendor ranges valid without a row.  What the rows mean for
// applications is walked through the module (ModuleAttributeTable).
#include "pkcs11/objects/AttributeTable.h"

#include <gtest/gtest.h>

#include <set>

namespace
{

TEST(AttributeTableRows, EveryTypeHasOneRowAndIsFoundByIt)
{
    std::set<CK_ATTRIBUTE_TYPE> seen;
    for (const AttributeRow& row : AttributeRows())
    {
        EXPECT_TRUE(seen.insert(row.type).second) << std::hex << row.type << " has two rows";
        EXPECT_EQ(AttributeRowOf(row.type), &row) << std::hex << row.type;
        EXPECT_TRUE(AttributeTypeIsValid(row.type));
    }
}

TEST(AttributeTableRows, TypesWithoutARow)
{
    struct Case
    {
        CK_ATTRIBUTE_TYPE type;
        bool valid;
    };
    const Case cases[] = {
        {0x80000000UL, true}, {0x8000FFFFUL, true}, {0x80010000UL, false}, {0xFFFEFFFFUL, false},
        {0xFFFF0000UL, true}, {0xFFFFFFFFUL, true}, {0x00000004UL, false}, {CKA_PRIME_BITS, false},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(AttributeRowOf(c.type), nullptr) << std::hex << c.type;
        EXPECT_EQ(AttributeTypeIsValid(c.type), c.valid) << std::hex << c.type;
        EXPECT_EQ(AttributeFixedSize(c.type), 0u) << std::hex << c.type;
        EXPECT_FALSE(AttributeForbidden(c.type, AttributeOperation::Generate)) << std::hex << c.type;
    }
}

} // namespace
