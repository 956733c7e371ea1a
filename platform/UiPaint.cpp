// Fonts, the retained painting of dialogs, the cursor, and the control
// fonts of WM_SETFONT.
#include "platform/UiPaint.h"
#include "platform/ResourceImages.h"
#include "platform/UiDialogState.h"

#include <cstring>

namespace
{

// Adds one operation to the list being painted.
bool Record(UiWindow window, UiPaintOp op)
{
    UiManager& manager = UiManagerState();
    std::lock_guard<std::mutex> hold(manager.lock);
    // The map's keys are dialog handles, so a control's handle is refused.
    auto found = manager.dialogs.find(window);
    if (found == manager.dialogs.end())
        return false;
    found->second->painting.push_back(std::move(op));
    return true;
}

UiPaintOp Op(UiPaintKind kind, const UiRect& rect)
{
    // Value-initialised, so that fields a kind does not use reach the backend as 0 or empty.
    UiPaintOp op{};
    op.kind = kind;
    op.rect = rect;
    return op;
}

// The face, height and weight of a font (0: the window's own), under the lock.
bool FontOf(UiManager& manager, UiWindow window, UiFont font, UiFontSpec& spec)
{
    if (font == 0)
    {
        UiDialogState* dialog = manager.DialogOf(window);
        if (!dialog)
            return false;
        UiControlState* control = dialog->Control(window);
        // The window may be a control: its own font wins, and without one the dialog's applies.
        font = control && control->font ? UiFont(control->font) : UiFont(dialog->font);
    }
    // A deleted font is not found, so a window that still names it fails to measure or paint text.
    auto found = manager.fonts.find(font);
    if (found == manager.fonts.end())
        return false;
    spec = found->second;
    return true;
}

} // namespace

// Adding 36, half of 72, rounds the height to the nearest pixel: 8 points give (768 + 36) / 72 =
// 11, stored as -11. With 0 points the height stays 0, the default.
UiFontSpec UiTemplateFont(const UiDialogTemplate& source)
{
    UiFontSpec spec{};
    // The struct starts zeroed and at most 31 bytes are copied, so a longer face is cut and still
    // ends in 0.
    if (source.fontFace)
        std::strncpy(spec.face, source.fontFace, UI_FONT_FACE_MAX - 1);
    // Points at 96 pixels per inch, as character height.
    spec.height = source.fontPoints ? -int32_t((source.fontPoints * 96 + 36) / 72) : 0;
    spec.weight = 400;
    return spec;
}

UiFont UiCreateFont(const UiFontSpec* spec)
{
    if (!spec)
        return 0;
    UiManager& manager = UiManagerState();
    std::lock_guard<std::mutex> hold(manager.lock);
    UiFontSpec copy = *spec;
    // The caller's face may fill the whole array; the forced 0 keeps later string reads inside it.
    copy.face[UI_FONT_FACE_MAX - 1] = 0;
    const UiFont font = manager.nextFont++;
    manager.fonts[font] = copy;
    return font;
}

bool UiGetFontSpec(UiFont font, UiFontSpec* spec)
{
    UiManager& manager = UiManagerState();
    std::lock_guard<std::mutex> hold(manager.lock);
    auto found = manager.fonts.find(font);
    if (found == manager.fonts.end() || !spec)
        return false;
    *spec = found->second;
    return true;
}

bool UiDeleteFont(UiFont font)
{
    UiManager& manager = UiManagerState();
    std::lock_guard<std::mutex> hold(manager.lock);
    // Recorded operations hold their own copy of the description, so a list already painted keeps
    // its font.
    return manager.fonts.erase(font) != 0;
}

bool UiMeasureTextInFont(UiWindow window, UiFont font, const char* text, int32_t* cx, int32_t* cy)
{
    UiManager& manager = UiManagerState();
    UiFontSpec spec{};
    const UiBackend* backend = nullptr;
    {
        std::lock_guard<std::mutex> hold(manager.lock);
        // FontOf looks at the window only when the font is 0, so the window is checked here for an
        // explicit font too.
        if (!manager.DialogOf(window) || !FontOf(manager, window, font, spec))
            return false;
        backend = manager.backend;
    }
    int32_t w = 0, h = 0;
    // Runs without the lock, on the copied description; null text is measured as an empty string.
    backend->textExtent(&spec, text ? text : "", &w, &h);
    if (cx)
        *cx = w;
    if (cy)
        *cy = h;
    return true;
}

bool UiMeasureText(UiWindow window, const char* text, int32_t* cx, int32_t* cy)
{
    return UiMeasureTextInFont(window, 0, text, cx, cy);
}

bool UiBeginPaint(UiWindow window)
{
    UiManager& manager = UiManagerState();
    std::lock_guard<std::mutex> hold(manager.lock);
    auto found = manager.dialogs.find(window);
    if (found == manager.dialogs.end())
        return false;
    // Clears only the list in progress; the last finished one stays readable until UiEndPaint.
    found->second->painting.clear();
    return true;
}

bool UiPaintFillRect(UiWindow window, const UiRect& rect, uint32_t colour)
{
    UiPaintOp op = Op(UiPaintKind::FillRect, rect);
    op.colour = colour;
    return Record(window, std::move(op));
}

bool UiPaintText(UiWindow window, int32_t x, int32_t y, const char* text, UiFont font, uint32_t colour)
{
    UiPaintOp op = Op(UiPaintKind::Text, UiRect{x, y, x, y});
    {
        // This scope must end before UiMeasureTextInFont, which takes the same lock.
        UiManager& manager = UiManagerState();
        std::lock_guard<std::mutex> hold(manager.lock);
        if (!FontOf(manager, window, font, op.font))
            return false;
    }
    int32_t cx = 0, cy = 0;
    op.text = text ? text : "";
    if (!UiMeasureTextInFont(window, font, op.text.c_str(), &cx, &cy))
        return false;
    // Text measured as 40 by 16 at (10, 20) covers 10, 20, 50, 36.
    op.rect = {x, y, x + cx, y + cy};
    op.colour = colour;
    return Record(window, std::move(op));
}

bool UiPaintIcon(UiWindow window, int32_t x, int32_t y, int32_t size, uint32_t iconId)
{
    // The size is converted to unsigned types below, where a negative one would become huge.
    if (size <= 0)
        return false;
    // Ids 32513 to 32516, both ends included, go on as ids for the backend to draw; any other must
    // be found among the images and goes on as pixels.
    if (iconId >= UI_ICON_HAND && iconId <= UI_ICON_ASTERISK)
    {
        UiPaintOp op = Op(UiPaintKind::Icon, UiRect{x, y, x + size, y + size});
        op.iconId = iconId;
        return Record(window, std::move(op));
    }
    const ResourceImage* image = ResourceImageFind(RESOURCE_TYPE_GROUP_ICON, iconId, uint32_t(size));
    if (!image)
        return false;
    UiPaintOp op = Op(UiPaintKind::Image, UiRect{x, y, x + size, y + size});
    op.iconId = iconId;
    // Relies on the image being exactly size by size: 16 reads 256 words.
    op.pixels.assign(image->pixels, image->pixels + size_t(size) * size_t(size));
    return Record(window, std::move(op));
}

bool UiPaintImage(UiWindow window, int32_t x, int32_t y, int32_t width, int32_t height,
                  const uint32_t* pixels)
{
    if (width <= 0 || height <= 0 || !pixels)
        return false;
    UiPaintOp op = Op(UiPaintKind::Image, UiRect{x, y, x + width, y + height});
    // The buffer must hold width times height words with no gaps between rows. It is copied, so
    // the caller may reuse it on return.
    op.pixels.assign(pixels, pixels + size_t(width) * size_t(height));
    return Record(window, std::move(op));
}

bool UiEndPaint(UiWindow window)
{
    UiManager& manager = UiManagerState();
    const UiBackend* backend = nullptr;
    std::vector<UiPaintOp> ops;
    {
        std::lock_guard<std::mutex> hold(manager.lock);
        auto found = manager.dialogs.find(window);
        if (found == manager.dialogs.end())
            return false;
        found->second->painted = std::move(found->second->painting);
        found->second->painting.clear();
        // A separate copy, because the dialog's own list may change or vanish once the lock is
        // released.
        ops = found->second->painted;
        backend = manager.backend;
    }
    // Its entries point at the fonts, texts and pixels inside the copied list, which must
    // therefore stay unchanged until the backend's paint returns.
    std::vector<UiBackendPaintOp> plain;
    for (const UiPaintOp& op : ops)
        plain.push_back({op.kind, op.rect, op.colour, &op.font, op.text.c_str(), op.iconId,
                         op.pixels.empty() ? nullptr : op.pixels.data()});
    backend->paint(window, plain.data(), plain.size());
    return true;
}

bool UiInvalidate(UiWindow window)
{
    UiManager& manager = UiManagerState();
    std::lock_guard<std::mutex> hold(manager.lock);
    auto found = manager.dialogs.find(window);
    if (found == manager.dialogs.end())
        return false;
    // While a WM_PAINT is waiting, further calls post nothing, so several changes lead to one
    // repaint.
    if (!found->second->paintQueued)
    {
        found->second->paintQueued = true;
        UiPostLocked(manager, window, WM_PAINT, 0, 0);
    }
    return true;
}

std::vector<UiPaintOp> UiGetPainted(UiWindow window)
{
    UiManager& manager = UiManagerState();
    std::lock_guard<std::mutex> hold(manager.lock);
    auto found = manager.dialogs.find(window);
    // An unknown window and a dialog that has not painted yet both give an empty list.
    return found == manager.dialogs.end() ? std::vector<UiPaintOp>() : found->second->painted;
}

uint32_t UiSetCursor(UiWindow window, uint32_t cursor)
{
    UiManager& manager = UiManagerState();
    const UiBackend* backend = nullptr;
    uint32_t previous = 0;
    {
        std::lock_guard<std::mutex> hold(manager.lock);
        UiDialogState* dialog = manager.DialogOf(window);
        if (!dialog)
            return 0;
        previous = dialog->cursor;
        dialog->cursor = cursor;
        // The cursor is kept per dialog, so a control's handle is replaced by its dialog's before
        // the backend is called.
        window = dialog->handle;
        backend = manager.backend;
    }
    backend->setCursor(window, cursor);
    return previous;
}

uint32_t UiGetCursor(UiWindow window)
{
    UiManager& manager = UiManagerState();
    std::lock_guard<std::mutex> hold(manager.lock);
    UiDialogState* dialog = manager.DialogOf(window);
    return dialog ? dialog->cursor : 0;
}
