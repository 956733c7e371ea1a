// The length rule of the module's outputs: a null output asks for the
// length, a short room gives CKR_BUFFER_TOO_SMALL, an exact or longer room
// takes the output; the length needed is reported in every case.
#include "foundation/util/LengthRule.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace
{

TEST(LengthRule, AnswersEveryRoomWithTheLengthNeeded)
{
    const char output[1] = {};
    struct Case
    {
        const char* name;
        const void* output;
        CK_ULONG room;
        uint64_t needed;
        CK_RV rule;      // LengthRule
        CK_RV ruleShort; // LengthRuleShort
    };
    const Case cases[] = {
        {"null, no room", nullptr, 0, 7, CKR_OK, CKR_OK},
        {"null, room ignored", nullptr, 100, 7, CKR_OK, CKR_OK},
        {"exact", output, 7, 7, CKR_OK, CKR_BUFFER_TOO_SMALL},
        {"short by one", output, 6, 7, CKR_BUFFER_TOO_SMALL, CKR_BUFFER_TOO_SMALL},
        {"no room", output, 0, 7, CKR_BUFFER_TOO_SMALL, CKR_BUFFER_TOO_SMALL},
        {"long", output, 100, 7, CKR_OK, CKR_BUFFER_TOO_SMALL},
        {"empty output, no room", output, 0, 0, CKR_OK, CKR_BUFFER_TOO_SMALL},
        {"empty output, null", nullptr, 5, 0, CKR_OK, CKR_OK},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CK_ULONG length = c.room;
        EXPECT_EQ(LengthRule(c.output, &length, c.needed), c.rule);
        EXPECT_EQ(length, c.needed);
        length = c.room;
        EXPECT_EQ(LengthRuleShort(c.output, &length, c.needed), c.ruleShort);
        EXPECT_EQ(length, c.needed);
        // Any length type takes it alike.
        size_t size = c.room;
        EXPECT_EQ(LengthRule(c.output, &size, c.needed), c.rule);
        EXPECT_EQ(size, c.needed);
    }
}

} // namespace
