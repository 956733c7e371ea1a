/*
 * Accepts or refuses a new PIN by its length in bytes and by one selectable content rule. The
 * limits are first brought into range, then a lower-cased copy is made, its length is checked, and
 * only then does the rule look at the characters. The triple and sequence scans trace each finding
 * with a masked text and report whether there was one.
 */
#include "foundation/helper/PinQuality.h"

#include "foundation/trace/Trace.h"
#include "foundation/util/CBuffer.h"

#include <cstring>

namespace
{

constexpr CK_ULONG kMaxPinLength = 64;

// Ascending and descending digits and letters, the rows and the columns of a
// QWERTY keyboard, each forwards and backwards.  The blanks separate them;
// a triple holding a blank is never a sequence.
constexpr char kForbiddenSequences[] =
    "0123456789 9876543210 abcdefghijklmnopqrstuvwxyz zyxwvutsrqponmlkjihgfedcba "
    "qwertyuiop poiuytrewq asdfghjkl lkjhgfdsa zxcvbnm mnbvcxz "
    "qaz zaq wsx xsw edc cde rfv vfr tgb bgt yhn nhy ujm mju "
    "esz zse rdx xdr tfc cft ygv vgy uhb bhu ijn nji okm mko ";

// Needs three readable bytes that are already lower-cased, because the table holds no capitals.
bool IsForbiddenSequence(const char* triple)
{
    // Without this test a PIN holding "9 9" would match the place where two rows of the table
    // meet.
    if (memchr(triple, ' ', 3))
        return false;
    // Stopping when the third byte is the terminator keeps the three-byte compare inside the
    // table.
    for (const char* at = kForbiddenSequences; at[2]; ++at)
        if (memcmp(at, triple, 3) == 0)
            return true;
    return false;
}

// Rule 2's sequence part: every triple of the PIN, at every position.
bool HasForbiddenSequence(const char* text, size_t length)
{
    bool found = false;
    // Written as i + 3 <= length because length - 3 would wrap around for texts shorter than
    // three.
    for (size_t i = 0; i + 3 <= length; ++i)
        if (IsForbiddenSequence(text + i))
        {
            TraceWrite("Helper - New pin invalid ('********' not allowed)");
            found = true;
        }
    return found;
}

} // namespace

bool HelperHasTripleChars(const char* text, size_t length)
{
    if (!text)
        return false;
    bool found = false;
    for (size_t i = 0; i + 3 <= length;)
    {
        if (text[i] == text[i + 1] && text[i] == text[i + 2])
        {
            TraceWrite("Helper - New pin invalid ('********' not allowed)");
            found = true;
            // Steps over the whole triple, so "aaaa" is traced once and "aaaaaa" twice.
            i += 3;
        }
        else
            ++i;
    }
    return found;
}

CK_RV HelperCheckPinQuality(const char* pin, size_t length, CK_ULONG minimum, CK_ULONG maximum, CK_ULONG rule)
{
    if (!pin && length)
        return CKR_ARGUMENTS_BAD;
    // Example: minimum 6 with maximum 4 becomes 6 to 64.
    if (maximum == 0 || maximum < minimum || maximum > kMaxPinLength)
        maximum = kMaxPinLength;
    // After the step above this can only hold for a minimum over 64. Both limits are then 64, so
    // 70 and 0 accept exactly 64 bytes.
    if (minimum > maximum)
        minimum = kMaxPinLength;

    // The lower-cased copy is wiped when the buffer goes.
    CBuffer copy;
    // The extra byte keeps the request above zero for an empty PIN. The copy gets no terminator,
    // so the scans work by length.
    if (copy.Reserve(length + 1) != CKR_OK)
    {
        TraceWrite("Helper - Out of memory");
        return CKR_HOST_MEMORY;
    }
    char* text = reinterpret_cast<char*>(copy.data);
    for (size_t i = 0; i < length; ++i)
        text[i] = pin[i] >= 'A' && pin[i] <= 'Z' ? static_cast<char>(pin[i] - 'A' + 'a') : pin[i];

    if (length < minimum || length > maximum)
    {
        TraceWrite("Helper - New pin to short or to long (%d -> %d)", static_cast<int>(minimum),
                   static_cast<int>(maximum));
        return CKR_PIN_LEN_RANGE;
    }
    bool rejected = false;
    // The top bit of the low byte and everything above it are ignored: 0x82 selects the same rule
    // as 2.
    switch (rule & 0x7F)
    {
    case PIN_RULE_NO_TRIPLES_NO_SEQUENCES:
        // The sequence scan is skipped once a triple was found, so a PIN breaking both parts has
        // only its triples traced.
        rejected = HelperHasTripleChars(text, length) || HasForbiddenSequence(text, length);
        break;
    case PIN_RULE_NO_TRIPLES:
        rejected = HelperHasTripleChars(text, length);
        break;
    case PIN_RULE_DIGITS_ONLY:
        for (size_t i = 0; i < length; ++i)
            if (text[i] < '0' || text[i] > '9')
            {
                TraceWrite("Helper - New pin invalid, must have %d to %d digits", static_cast<int>(length),
                           static_cast<int>(length));
                TraceWrite("Helper - New pin not allowed, only digits allowed");
                return CKR_PIN_INVALID;
            }
        // An empty PIN gets here when the minimum is 0, and is accepted.
        return CKR_OK;
    default:
        break;
    }
    if (rejected)
    {
        TraceWrite("Helper - New pin not allowed");
        return CKR_PIN_INVALID;
    }
    return CKR_OK;
}
