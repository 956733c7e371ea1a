// PIN quality: the length range, the three rules, letter case, and that no
// trace line ever carries the PIN's characters.
#include "foundation/helper/PinQuality.h"

#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{

// One call of HelperCheckPinQuality with its expected result; the text in why labels a failure.
struct PinCase
{
    const char* why;
    const char* pin;
    CK_ULONG minimum;
    CK_ULONG maximum;
    CK_ULONG rule;
    CK_RV expected;
};

// The bounds are adjusted before the length is compared: minimum 6 with maximum 4 becomes 6 to 64,
// so ten characters pass, while minimum 70 becomes 64 and refuses six. The rule is looked at after
// the length, and only its low 7 bits choose it: 0x83 selects rule 3.
const PinCase kCases[] = {
    // Length range.
    {"3 characters below minimum 4", "123", 4, 8, 0, CKR_PIN_LEN_RANGE},
    {"9 characters above maximum 8", "123456789", 4, 8, 0, CKR_PIN_LEN_RANGE},
    {"4 characters at the minimum", "1234", 4, 8, 0, CKR_OK},
    {"8 characters at the maximum", "12345678", 4, 8, 0, CKR_OK},
    {"maximum 0 becomes 64", "12345678901234567890", 6, 0, 0, CKR_OK},
    {"maximum 0: below minimum 6", "12345", 6, 0, 0, CKR_PIN_LEN_RANGE},
    {"maximum below minimum becomes 64", "1234567890", 6, 4, 0, CKR_OK},
    {"maximum above 64 becomes 64", "1234", 4, 100, 0, CKR_OK},
    {"minimum above 64 becomes 64", "123456", 70, 0, 0, CKR_PIN_LEN_RANGE},
    {"empty PIN, minimum 0", "", 0, 8, 2, CKR_OK},
    {"unknown rule only checks the length", "aaaa", 4, 8, 9, CKR_OK},
    {"rule in the low 7 bits", "aaab", 4, 8, 0x83, CKR_PIN_INVALID},
    // Rule 3: no character three times in a row.
    {"rule 3: three equal digits", "12225", 4, 8, 3, CKR_PIN_INVALID},
    {"rule 3: equal digits separated", "22122", 4, 8, 3, CKR_OK},
    {"rule 3: upper-case letters fold", "AAab", 4, 8, 3, CKR_PIN_INVALID},
    {"rule 3: sequences are allowed", "1234", 4, 8, 3, CKR_OK},
    // Rule 2: no triples and no forbidden sequences.
    {"rule 2: three equal characters", "x999y", 4, 8, 2, CKR_PIN_INVALID},
    {"rule 2: begins ascending", "1238", 4, 8, 2, CKR_PIN_INVALID},
    {"rule 2: ascending triple at the second character", "9234", 4, 8, 2, CKR_PIN_INVALID},
    {"rule 2: descending triple at an odd position", "x1cba", 4, 8, 2, CKR_PIN_INVALID},
    {"rule 2: top keyboard row", "qwe9", 4, 8, 2, CKR_PIN_INVALID},
    {"rule 2: top keyboard row, upper case", "QWE9", 4, 8, 2, CKR_PIN_INVALID},
    {"rule 2: keyboard column", "8qaz", 4, 8, 2, CKR_PIN_INVALID},
    {"rule 2: descending letters, mixed case", "ZyX1", 4, 8, 2, CKR_PIN_INVALID},
    {"rule 2: odd digits in steps of two", "13579", 4, 8, 2, CKR_OK},
    {"rule 2: mixed text", "k7#p2Lm", 4, 8, 2, CKR_OK},
    {"rule 2: a triple across two sequences is none", "89 9", 4, 8, 2, CKR_OK},
    {"rule 2: blank between sequence ends", "z zq", 4, 8, 2, CKR_OK},
    // Rule 4: digits only.
    {"rule 4: a letter", "12a4", 4, 8, 4, CKR_PIN_INVALID},
    {"rule 4: digits only", "1111", 4, 8, 4, CKR_OK},
    {"rule 4: length checked first", "12a", 4, 8, 4, CKR_PIN_LEN_RANGE},
    // 1 or 2 characters are never rejected by rules 2 and 3.
    {"rule 2: one character", "a", 1, 8, 2, CKR_OK},
    {"rule 2: two characters", "12", 1, 8, 2, CKR_OK},
    {"rule 3: two equal characters", "aa", 1, 8, 3, CKR_OK},
};

TEST(PinQuality, Rules)
{
    for (const PinCase& c : kCases)
    {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(HelperCheckPinQuality(c.pin, strlen(c.pin), c.minimum, c.maximum, c.rule), c.expected);
    }
}

TEST(PinQuality, LengthIsInBytesNotUpToATerminator)
{
    // The array holds a null character and has no terminator. Measured as a string it would be 2
    // long and fail the length check; as 4 bytes it passes that check and rule 4 then refuses the
    // null character as a non-digit.
    const char pin[] = {'1', '2', 0, '9'};
    EXPECT_EQ(HelperCheckPinQuality(pin, sizeof pin, 4, 8, 4), CKR_PIN_INVALID);
    // The given length decides, not the six characters in the literal: 3 is below the minimum of
    // 4.
    EXPECT_EQ(HelperCheckPinQuality("123456", 3, 4, 8, 0), CKR_PIN_LEN_RANGE);
    // A null pointer is an argument error when the length is not zero, but with length zero it
    // counts as an empty PIN, which minimum 0 permits.
    EXPECT_EQ(HelperCheckPinQuality(nullptr, 4, 0, 8, 0), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(HelperCheckPinQuality(nullptr, 0, 0, 8, 2), CKR_OK);
}

TEST(PinQuality, TracesNameTheBoundsButNeverThePin)
{
    struct TraceCase
    {
        const char* pin;
        CK_ULONG minimum, maximum, rule;
        const char* line;
    };
    // A refused PIN can write more than one line, so some PINs appear twice with a different line
    // to look for. "j4klmz" fails on the ascending "klm". The first line shows the adjusted
    // maximum, 64, and not the 0 that was passed.
    const TraceCase cases[] = {
        {"Qw3", 4, 0, 2, "Helper - New pin to short or to long (4 -> 64)"},
        {"Zq555x", 4, 8, 3, "Helper - New pin invalid ('********' not allowed)"},
        {"Zq555x", 4, 8, 3, "Helper - New pin not allowed"},
        {"j4klmz", 4, 8, 2, "Helper - New pin invalid ('********' not allowed)"},
        {"Kp4d", 4, 8, 4, "Helper - New pin invalid, must have 4 to 4 digits"},
        {"Kp4d", 4, 8, 4, "Helper - New pin not allowed, only digits allowed"},
    };
    for (const TraceCase& c : cases)
    {
        SCOPED_TRACE(c.line);
        // A new capture for each case, so a line left by an earlier case cannot satisfy this one.
        TraceCapture trace;
        EXPECT_NE(HelperCheckPinQuality(c.pin, strlen(c.pin), c.minimum, c.maximum, c.rule), CKR_OK);
        EXPECT_TRUE(trace.Contains(c.line)) << trace.All();
        const std::string all = trace.All();
        // Rules 2 and 3 ignore letter case, so a folded copy of the PIN could reach the trace as
        // well as the original. Both spellings are searched for.
        std::string lowered = c.pin;
        for (char& ch : lowered)
            ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        // No two neighbouring characters of the PIN, in either case.
        for (size_t i = 0; i + 2 <= lowered.size(); ++i)
        {
            // Pairs are used because single characters occur in the message text anyway. "Qw3" is
            // searched as "Qw" and "w3", then as "qw" and "w3".
            EXPECT_EQ(all.find(std::string(c.pin).substr(i, 2)), std::string::npos) << all;
            EXPECT_EQ(all.find(lowered.substr(i, 2)), std::string::npos) << all;
        }
    }
}

// After three equal characters the count starts again: "aaaa" gives one finding and "aaaaaa" gives
// two. This function compares letters exactly, so "AAa" is no triple here although rule 3 of the
// full check folds case.
TEST(PinQuality, TripleCharsCountsEachRunOnce)
{
    struct Case
    {
        const char* text;
        bool found;
        size_t findings;
    };
    const Case cases[] = {
        {"", false, 0},    {"aa", false, 0},    {"aaa", true, 1},      {"abaab", false, 0},
        {"aaaa", true, 1}, {"aaaaaa", true, 2}, {"1aaa2bbb", true, 2}, {"AAa", false, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        TraceCapture trace;
        EXPECT_EQ(HelperHasTripleChars(c.text, strlen(c.text)), c.found);
        const std::string all = trace.All();
        size_t findings = 0;
        // Findings are counted by their trace text. The exact count also shows that the function
        // adds no closing "not allowed" line of its own, as the full check does.
        for (size_t at = all.find("not allowed"); at != std::string::npos;
             at = all.find("not allowed", at + 1))
            ++findings;
        EXPECT_EQ(findings, c.findings) << all;
    }
    // Null text gives false whatever length is passed with it.
    EXPECT_FALSE(HelperHasTripleChars(nullptr, 3));
}

} // namespace
