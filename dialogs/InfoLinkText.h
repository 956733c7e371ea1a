// The text work of the information-link box (CDlgInfoLink), kept apart from
// the window so that it runs over any text measure: finding the web address
// in a message, wrapping the message into the box's lines, and the address
// a click on the link opens.
//
// Texts are UTF-8; "characters" are code points, and a line never ends
// inside the bytes of one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Limits of the box: lines shown, characters a line holds, characters of
// the link, and the narrowest text width in pixels.
#define INFO_LINK_MAX_LINES 16
#define INFO_LINK_MAX_LINE_CHARS 79
#define INFO_LINK_MAX_LINK 255
#define INFO_LINK_MIN_TEXT_WIDTH 200

// False for the characters that end a web address in a message: NUL,
// newline, blank, '(', ')' and ','; true for any other.
bool InfoLinkIsLinkChar(char c);

// The web address of a message: around its last "://", the link characters
// before it and after it (at most INFO_LINK_MAX_LINK), a final '.' dropped.
// Empty when the text holds no "://".  start (optional) receives the
// address's offset in the text.
std::string InfoLinkFind(std::string_view text, size_t* start = nullptr);

// True for an address the box may hand to the shell: "http://" or
// "https://" (either case) followed by at least one character.
bool InfoLinkIsWebAddress(std::string_view link);

// Width and height in pixels of one line of text.
struct InfoLinkSize
{
    int32_t cx, cy;
};
typedef std::function<InfoLinkSize(std::string_view)> InfoLinkMeasure;

// One line of the wrapped text: its offset and length in the text.
struct InfoLinkLine
{
    size_t offset;
    size_t length;
};

struct InfoLinkLayout
{
    std::vector<InfoLinkLine> lines; // at most INFO_LINK_MAX_LINES
    int32_t lineHeight = 0;
    // The widest line, at least INFO_LINK_MIN_TEXT_WIDTH.
    int32_t textWidth = INFO_LINK_MIN_TEXT_WIDTH;
    // Where the link starts, relative to the text origin, and the part of it
    // on that line (offset and length in the text); linkLength 0 when the
    // link is not among the lines shown.
    int32_t linkX = 0, linkY = 0;
    size_t linkOffset = 0, linkLength = 0;

    // Line i of text.
    std::string_view Line(std::string_view text, size_t i) const
    {
        return text.substr(lines[i].offset, lines[i].length);
    }
};

// Wraps text into lines of at most wrapWidth pixels and
// INFO_LINK_MAX_LINE_CHARS characters: a newline ends a line (one at the
// start of the rest gives an empty line); a line too long ends before its
// last blank, which is dropped, and a run without a blank is broken where
// it overflows; blanks at the start of the next line are skipped.  A line
// holds at least one character, however narrow the width.  Text beyond
// INFO_LINK_MAX_LINES lines is left out.  The link (its offset and length
// in the text; length 0 for none) is located in the lines.
InfoLinkLayout InfoLinkWrap(std::string_view text, int32_t wrapWidth, const InfoLinkMeasure& measure,
                            size_t linkOffset = 0, size_t linkLength = 0);

// The address a click on the link opens: link + "?language=" + language,
// and "&code=" with the mark between the text's last " (" and the last
// ")\n\n" after it when fewer than 10 characters lie between them (the
// number mark that error and message strings carry after their text).
std::string InfoLinkUrl(std::string_view link, std::string_view language, std::string_view text);
