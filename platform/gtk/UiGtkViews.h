// The GTK backend's state and window making, shared by its two sources:
// UiGtk.cpp (the GTK thread, the backend's operations, message boxes) and
// UiGtkViews.cpp (the widgets of a dialog, its painting, its signals).
// Everything here but Queue and Ask is used on the GTK thread only.
#pragma once

#include "platform/UiBackend.h"

#include <gtk/gtk.h>

#include <functional>
#include <future>
#include <map>
#include <string>
#include <vector>

namespace UiGtk
{

extern const UiBackendHost* g_host;
// The dimmed wall while it shows (GTK thread only): dialogs without a
// parent are made transient above it.
extern GtkWidget* g_wall;

// Runs the job on the GTK thread, after the jobs queued before it.
void Queue(std::function<void()> job);

// Runs the question on the GTK thread and waits for its answer.
template <typename T> T Ask(std::function<T()> question)
{
    std::promise<T> answer;
    std::future<T> result = answer.get_future();
    Queue([&] { answer.set_value(question()); });
    return result.get();
}

// ---- Windows, on the GTK thread only -------------------------------------------------------

struct ControlView
{
    GtkCssProvider* font = nullptr;
    GtkWidget* widget = nullptr; // what is placed in the dialog
    GtkWidget* inner = nullptr;  // what holds the value (the text view of a scrolled edit ...)
    UiControlKind kind = UiControlKind::Static;
    UiWindow dialog = 0;
    uint32_t id = 0;
};

// One painting operation with its own copies of text and pixels.
struct PaintCopy
{
    UiPaintKind kind;
    UiRect rect;
    uint32_t colour;
    UiFontSpec font;
    std::string text;
    uint32_t iconId;
    std::vector<uint32_t> pixels;
};

struct DialogView
{
    GtkWidget* window = nullptr;
    GtkWidget* fixed = nullptr;
    uint32_t defaultId = IDOK;
    std::vector<PaintCopy> painted;
    GdkPixbuf* smallIcon = nullptr;
    GdkPixbuf* bigIcon = nullptr;
};

struct Views
{
    std::map<UiWindow, DialogView> dialogs;
    std::map<UiWindow, ControlView> controls;
    std::map<std::pair<UiWindow, uintptr_t>, guint> timers;
};
extern std::map<UiWindow, DialogView>& g_dialogs;
extern std::map<UiWindow, ControlView>& g_controls;
extern std::map<std::pair<UiWindow, uintptr_t>, guint>& g_timers;
// Set while the manager's own changes are applied: the signals they raise
// are not the person's doing.
extern int g_updating;

struct Updating
{
    Updating() { ++g_updating; }
    ~Updating() { --g_updating; }
};

inline gpointer AsPointer(UiWindow window)
{
    return reinterpret_cast<gpointer>(window);
}
inline UiWindow AsWindow(gpointer pointer)
{
    return reinterpret_cast<UiWindow>(pointer);
}

// What the manager gave for a new dialog, copied for the GTK thread.
struct DialogCopy
{
    UiBackendDialog dialog;
    std::string title, font;
    std::vector<UiBackendControl> controls;
    std::vector<std::string> texts;
};

UiFontSpec SpecOf(const std::string& face, uint32_t points);
void Measure(const UiFontSpec& spec, const std::string& text, int32_t* cx, int32_t* cy);
// Makes the dialog's window and widgets, hidden.
void Create(const DialogCopy& copy);
void SetListItems(ControlView& view, const std::vector<std::string>& items, int selected);
void SetControlText(ControlView& view, const std::string& text);

} // namespace UiGtk
