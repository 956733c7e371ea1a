// The text work of the information-link box: link finding, wrapping and
// the address of a click (see InfoLinkText.h).
#include "dialogs/InfoLinkText.h"

#include <algorithm>
#include <strings.h>

namespace
{

// Bytes of the UTF-8 sequence that starts with lead (1 for a stray
// continuation byte, so that every byte is passed once).
size_t SequenceLength(std::string_view text, size_t at)
{
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    size_t length = 1;
    if (lead >= 0xF0)
        length = 4;
    else if (lead >= 0xE0)
        length = 3;
    else if (lead >= 0xC0)
        length = 2;
    // Stops at the text's end or at the first byte that is no continuation byte, so a cut sequence
    // is passed without swallowing its neighbour: E2 82 41 gives 2.
    size_t end = at + 1;
    while (end < text.size() && end < at + length && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        ++end;
    return end - at;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// One line from at: its end, and where the next line starts.
void NextLine(std::string_view text, size_t at, int32_t wrapWidth, const InfoLinkMeasure& measure,
              InfoLinkLine& line, size_t& next)
{
    size_t end = at;
    size_t characters = 0;
    while (end < text.size() && text[end] != '\n' && characters < INFO_LINK_MAX_LINE_CHARS)
    {
        const size_t after = end + SequenceLength(text, end);
        // The line is measured as a whole each time instead of adding up character widths. The
        // first character is taken untested; otherwise a narrow width would yield empty lines and
        // InfoLinkWrap would not advance.
        if (characters > 0 && measure(text.substr(at, after - at)).cx > wrapWidth)
            break;
        end = after;
        ++characters;
    }
    // The rest fits or a newline ends it; that newline is consumed here, so it gives no empty line
    // of its own.
    if (end >= text.size() || text[end] == '\n')
    {
        line = {at, end - at};
        next = end < text.size() ? end + 1 : end;
        return;
    }
    // Too long: end at a blank where the line stopped, else before the last
    // blank within it, else (a run without blanks) where it stopped.
    size_t cut = end;
    next = end;
    // "hello big world" stopping at offset 11 (the 'o' of world) finds the blank at 9: the line is
    // "hello big" and the next starts at 10. A blank at the very start is no cut, as it would
    // leave an empty line.
    if (text[end] != ' ')
    {
        const size_t blank = text.substr(at, end - at).rfind(' ');
        if (blank != std::string_view::npos && blank > 0)
        {
            cut = at + blank;
            next = cut + 1;
        }
    }
    while (cut > at && text[cut - 1] == ' ')
        --cut;
    line = {at, cut - at};
}

} // namespace

bool InfoLinkIsLinkChar(char c)
{
    return c != '\0' && c != '\n' && c != ' ' && c != '(' && c != ')' && c != ',';
}

std::string InfoLinkFind(std::string_view text, size_t* start)
{
    // The last mark wins, so a link appended to a message is preferred to an address inside it.
    const size_t mark = text.rfind("://");
    if (mark == std::string_view::npos)
        return {};
    size_t from = mark;
    while (from > 0 && InfoLinkIsLinkChar(text[from - 1]))
        --from;
    size_t to = from;
    while (to < text.size() && to - from < INFO_LINK_MAX_LINK && InfoLinkIsLinkChar(text[to]))
        ++to;
    std::string link(text.substr(from, to - from));
    // Drops the full stop of a sentence, and just one: of two dots the first stays.
    if (!link.empty() && link.back() == '.')
        link.pop_back();
    if (start)
        *start = from;
    return link;
}

bool InfoLinkIsWebAddress(std::string_view link)
{
    for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")})
        if (StartsWithNoCase(link, scheme) && link.size() > scheme.size())
            return true;
    return false;
}

InfoLinkLayout InfoLinkWrap(std::string_view text, int32_t wrapWidth, const InfoLinkMeasure& measure,
                            size_t linkOffset, size_t linkLength)
{
    InfoLinkLayout layout;
    size_t at = 0;
    while (at < text.size() && layout.lines.size() < INFO_LINK_MAX_LINES)
    {
        // NextLine has consumed the newline that ended the line before, so a newline found here
        // stands for an empty line: "a\n\nb" gives a, an empty line and b.
        if (text[at] == '\n')
        {
            layout.lines.push_back({at, 0});
            ++at;
        }
        else
        {
            InfoLinkLine line{};
            NextLine(text, at, wrapWidth, measure, line, at);
            layout.lines.push_back(line);
        }
        // Blanks are skipped after a newline as well, so indentation is lost and the lines' ranges
        // need not be adjacent.
        while (at < text.size() && text[at] == ' ')
            ++at;
    }

    layout.lineHeight = measure(std::string_view()).cy;
    // Must finish before the link is placed, since linkY multiplies the final line height.
    for (size_t i = 0; i < layout.lines.size(); ++i)
    {
        const InfoLinkSize size = measure(layout.Line(text, i));
        layout.textWidth = std::max(layout.textWidth, size.cx);
        layout.lineHeight = std::max(layout.lineHeight, size.cy);
    }
    if (linkLength == 0)
        return layout;
    for (size_t i = 0; i < layout.lines.size(); ++i)
    {
        const InfoLinkLine& line = layout.lines[i];
        if (linkOffset < line.offset || linkOffset >= line.offset + line.length)
            continue;
        layout.linkX = measure(text.substr(line.offset, linkOffset - line.offset)).cx;
        layout.linkY = int32_t(i) * layout.lineHeight;
        layout.linkOffset = linkOffset;
        // Just the part on this line: with 30 bytes of link and 20 left on the line the result is
        // 20.
        layout.linkLength = std::min(linkLength, line.offset + line.length - linkOffset);
        break;
    }
    return layout;
}

std::string InfoLinkUrl(std::string_view link, std::string_view language, std::string_view text)
{
    std::string url(link);
    url += "?language=";
    url += language;
    // "Wrong PIN (2004)\n\n" adds "&code=2004". The test close >= open + 2 comes before the
    // subtraction, which would wrap around in size_t if the last " (" stood after the mark.
    const size_t open = text.rfind(" (");
    const size_t close = text.rfind(")\n\n");
    if (open != std::string_view::npos && close != std::string_view::npos && close >= open + 2 &&
        close - (open + 2) < 10)
    {
        url += "&code=";
        url += text.substr(open + 2, close - (open + 2));
    }
    return url;
}
