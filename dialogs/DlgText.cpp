// Percent-unescaping of texts that come back from pages and command lines.
#include "dialogs/DlgHelpers.h"

namespace
{

int PercentHexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

// Decodes in place in one pass: the output never overtakes the input, and "%2541" becomes "%41",
// not "A".
void DlgUnescapePercent(char* text)
{
    if (!text)
        return;
    char* out = text;
    for (const char* in = text; *in;)
    {
        const int high = in[0] == '%' ? PercentHexDigit(in[1]) : -1;
        // Read after in[1] proved to be a digit, so a text ending in '%' or "%4" is not read past
        // its NUL.
        const int low = high >= 0 ? PercentHexDigit(in[2]) : -1;
        if (low >= 0)
        {
            *out++ = char(high << 4 | low);
            in += 3;
        }
        else
            *out++ = *in++;
    }
    *out = 0;
}
