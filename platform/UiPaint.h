// Fonts, painting, the cursor and the mouse of dialogs.  Stands in for the
// GDI calls the system's dialogs make (CreateFontIndirect, GetObject,
// DeleteObject, BeginPaint/EndPaint with FillRect, TextOut in a colour on
// a transparent background, DrawIcon, masked BitBlt, GetTextExtentPoint32,
// InvalidateRect), for SetCursor and LoadCursor, and for the mouse messages
// a dialog receives.
//
// A dialog's drawing is retained: its WM_PAINT handler records a list of
// operations between UiBeginPaint and UiEndPaint, which the backend then
// shows (and draws again whenever the screen needs it) under the controls.
// The headless backend keeps the list for tests to read (UiGetPainted).
// WM_PAINT comes once after a dialog is first shown and after each
// UiInvalidate.  Mouse messages carry client pixels in lParam (x low word,
// y high word); each WM_MOUSEMOVE and button message is preceded by
// WM_SETCURSOR (wParam the dialog, lParam HTCLIENT | message << 16).
#pragma once

#include "platform/UiDialog.h"

#include <cstdint>
#include <string>
#include <vector>

#define HTCLIENT 1u

// Cursors (system ids).
#define UI_CURSOR_ARROW 32512u
#define UI_CURSOR_WAIT 32514u
#define UI_CURSOR_HAND 32649u

// System icons.
#define UI_ICON_HAND 32513u
#define UI_ICON_QUESTION 32514u
#define UI_ICON_EXCLAMATION 32515u
#define UI_ICON_ASTERISK 32516u

#define UI_FONT_FACE_MAX 32

// A font as LOGFONT gives it: height in pixels (negative: of the
// characters, positive: of the cell; 0: the default), weight 400 normal,
// 700 bold, character set (2 symbol).  An empty face is the system's
// dialog font.
struct UiFontSpec
{
    char face[UI_FONT_FACE_MAX];
    int32_t height;
    int32_t weight;
    uint8_t charset;
};

typedef uintptr_t UiFont; // 0: none

// A new font; 0 when no description is given.  The font lives until UiDeleteFont.
UiFont UiCreateFont(const UiFontSpec* spec);
bool UiGetFontSpec(UiFont font, UiFontSpec* spec);
bool UiDeleteFont(UiFont font);
// Width and height in pixels of one line of text in that font (0: the
// window's own, WM_GETFONT); false for an unknown window or font.
bool UiMeasureTextInFont(UiWindow window, UiFont font, const char* text, int32_t* cx, int32_t* cy);

// ---- Painting -------------------------------------------------------------------------------

enum class UiPaintKind : uint8_t
{
    FillRect,
    Text,  // transparent background
    Icon,  // a system icon (UI_ICON_*), drawn from the desktop's theme
    Image, // pixels: BGRA words (0xAARRGGBB), alpha 0 transparent
};

// Colours are Windows colour values: 0x00BBGGRR.
struct UiPaintOp
{
    UiPaintKind kind;
    UiRect rect;
    uint32_t colour;
    UiFontSpec font;
    std::string text;
    uint32_t iconId;
    std::vector<uint32_t> pixels;
};

// Starts the window's new list; false when window is not a dialog.
bool UiBeginPaint(UiWindow dialog);
bool UiPaintFillRect(UiWindow dialog, const UiRect& rect, uint32_t colour);
bool UiPaintText(UiWindow dialog, int32_t x, int32_t y, const char* text, UiFont font, uint32_t colour);
// A system icon, or an icon group of the own module's images
// (ResourceImages.h) in that pixel size.
bool UiPaintIcon(UiWindow dialog, int32_t x, int32_t y, int32_t size, uint32_t iconId);
// width x height pixels, rows top first.
bool UiPaintImage(UiWindow dialog, int32_t x, int32_t y, int32_t width, int32_t height,
                  const uint32_t* pixels);
// Hands the list to the backend.
bool UiEndPaint(UiWindow dialog);
// Queues WM_PAINT (once until it is handled).
bool UiInvalidate(UiWindow dialog);
// The list the dialog last painted.
std::vector<UiPaintOp> UiGetPainted(UiWindow dialog);

// ---- Cursor --------------------------------------------------------------------------------

// The cursor over the dialog (UI_CURSOR_*); the previous one, 0 for an
// unknown window.
uint32_t UiSetCursor(UiWindow dialog, uint32_t cursor);
uint32_t UiGetCursor(UiWindow dialog);
