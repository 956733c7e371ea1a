// The helpers the native dialogs share: finding and placing a dialog's
// window, fonts made from the window's own, card pictures (BMP files with a
// magenta background made transparent) and the per-issuer picture of the
// [Dialog Image] section, and percent-unescaping of texts.
//
// Fonts made here for a window of a dialog in the window table belong to
// that dialog: they are deleted when the dialog leaves the table
// (DlgKeepFont).  Bitmaps, masks and palettes are values that free
// themselves.
//
// Trace lines use the component word "Dlg".
#pragma once

#include "dialogs/CDlg.h"
#include "platform/UiDialog.h"
#include "platform/UiPaint.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// ---- Finding and placing windows -----------------------------------------------------

// The top-level window titled LanguageGetTitle(stringId), shown and brought
// to the front; 0 when there is none.
UiWindow DlgBringToFront(uint32_t stringId);

// Bottom margin kept free of a centred window (the task bar's room).
constexpr int32_t kDlgScreenBottomMargin = 30;
// Where a window goes when no parent or screen rectangle is known.
constexpr int32_t kDlgFallbackPosition = 100;

// The top-left corner that puts a window of the rectangle's size over the
// centre of parent (null: neither a parent nor the screen is known, which
// gives 100,100), kept on a screen of the size: not left of or above 0,
// not past the right edge, and ending 30 pixels above the bottom edge at
// the lowest.
DlgPoint DlgCenterRect(const UiRect* parent, const UiRect& window, int32_t screenWidth, int32_t screenHeight);

// Places a dialog over the centre of its parent (the screen when it has
// none), clipped as DlgCenterRect says, and keeps it above other windows;
// its size stays.  A null window only traces.
void DlgCenterOnParent(UiWindow window);

// ---- Fonts ----------------------------------------------------------------------------

// A new "Arial" font of the height (pixels as UiFontSpec says), weight
// 400, set on the window (WM_SETFONT).  0 when it could not be made.
UiFont DlgCreateArialFont(UiWindow window, int32_t height);

// A font derived from the window's current one (a control without a font of
// its own has its dialog's): the height grown by delta (a character height,
// negative, becomes height - delta, any other height + delta), weight 700
// when bold is set (else the weight stays), the face replaced when one is
// given; set on the window (WM_SETFONT).  0 without a window or a font.
UiFont DlgDeriveFont(UiWindow window, int32_t delta, bool bold, const char* face);

// ---- Bitmaps ----------------------------------------------------------------------------

// A picture: pixels as 0xAARRGGBB words (alpha 0xFF), rows top first; the
// file's bits per pixel and, for 8 bits or less, its colour table
// (0x00RRGGBB).
struct DlgBitmap
{
    int32_t width = 0;
    int32_t height = 0;
    uint16_t bitsPerPixel = 0;
    std::vector<uint32_t> colours;
    std::vector<uint32_t> pixels;

    bool Empty() const { return pixels.empty(); }
    uint32_t At(int32_t x, int32_t y) const { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
};

// One bit per pixel, set where the picture is transparent.
struct DlgBitmapMask
{
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> transparent;

    bool Empty() const { return transparent.empty(); }
    bool At(int32_t x, int32_t y) const { return transparent[size_t(y) * size_t(width) + size_t(x)] != 0; }
};

// A logical palette (version 0x300) of 256 entries (0x00RRGGBB).  The
// halftone palette stands for the screen's: a 6x6x6 colour cube and a
// ramp of 40 greys.
struct DlgPalette
{
    uint16_t version = 0;
    bool halftone = false;
    std::vector<uint32_t> entries;

    bool Empty() const { return entries.empty(); }
};

// The picture's transparent colour.
constexpr uint32_t kDlgTransparentColour = 0xFF00FF;
// Limits of a picture read from a file.
constexpr int32_t kDlgBitmapMaxSide = 4096;
constexpr size_t kDlgBitmapMaxFileSize = 64u << 20;

// Reads a BMP file's bytes: 1, 4 and 8 bits per pixel with a colour table
// (8 bits also run-length coded, BI_RLE8), 16, 24 and 32 bits uncompressed
// (BI_RGB, or BI_BITFIELDS with masks), rows bottom-up or top-down, with an
// information header of 40 bytes or one of its later, longer forms.  False
// (bitmap empty) for anything else, a file cut short or sizes out of
// bounds.
bool DlgDecodeBmp(const uint8_t* data, size_t size, DlgBitmap& bitmap);

// The palette of a picture and its rectangle {0, 0, width, height}: the
// halftone palette for more than 8 bits per pixel, else one from the
// colour table.  False for an empty picture.
bool DlgCreateBitmapPalette(const DlgBitmap& bitmap, DlgPalette& palette, UiRect& rectangle);

// The mask of the magenta (0xFF00FF) pixels; those pixels of the picture
// turn black.
void DlgCreateBitmapMask(DlgBitmap& bitmap, DlgBitmapMask& mask);

// Paints the picture inside UiBeginPaint/UiEndPaint: the rectangle filled
// with the brush first (a colour value + 1; 0: none), then the picture at
// the rectangle's top-left corner, cut to the rectangle, transparent where
// the mask is set (an empty mask: opaque).  The palette is the screen's
// business on this platform and only passed along.  False when the window
// is not a dialog.
bool DlgPaintTransparentBitmap(UiWindow window, const DlgBitmap& bitmap, const DlgBitmapMask& mask,
                               const DlgPalette& palette, const UiRect& rectangle, uintptr_t brush);
// The same into a paint list the caller has begun, so that text can be
// painted over the picture before UiEndPaint.
bool DlgDrawTransparentBitmap(UiWindow window, const DlgBitmap& bitmap, const DlgBitmapMask& mask,
                              const UiRect& rectangle, uintptr_t brush);

// Loads a BMP file with its palette and rectangle; traced as
// "Load bitmap <path>" and then "OK" or "FAILED".  On failure the outputs
// stay as they were.
bool DlgLoadBitmapFile(const char* path, DlgBitmap& bitmap, DlgPalette& palette, UiRect& rectangle);

// ---- The card picture of an issuer ----------------------------------------------------

constexpr size_t kDlgImagePathSize = 260;
// Default text position: x 29, y 53 from the picture's top-left corner.
constexpr uint32_t kDlgImageDefaultPosition = 0x1D0035;

// The picture for a certificate: [Dialog Image] <issuer CN>, else
// <issuer serialNumber>, else <issuer O>, else Default, in the form
// "file[,position1[#colour1]][:position2[#colour2]]" (positions
// (x << 16) | y, colours 0xRRGGBB, decimal or "0x" hex).  A file without
// a folder ('/' or '\') lies in the install directory.  The colours come
// back as Windows colour values (0x00BBGGRR).  False, with the path empty,
// when the certificate cannot be read or nothing is configured.
bool DlgGetDialogImage(const uint8_t* der, size_t length, char* path, uint32_t* position1,
                       uint32_t* position2, uint32_t* colour1, uint32_t* colour2);

// The issuer's picture loaded, the text positions as points (x the high, y
// the low 16 bits) and the two colours; traced as "Load card bitmap ..."
// and then "OK" or "FAILED".
bool DlgLoadCardBitmap(const uint8_t* der, size_t length, DlgPoint* point1, DlgPoint* point2,
                       uint32_t* colour1, uint32_t* colour2, DlgBitmap& bitmap, DlgPalette& palette,
                       UiRect& rectangle);

// ---- Texts ---------------------------------------------------------------------------------

// Decodes every '%' followed by two hexadecimal digits (either case) into
// that byte, in place; any other '%' stays.
void DlgUnescapePercent(char* text);
