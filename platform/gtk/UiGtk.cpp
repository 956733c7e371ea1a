// The GTK 3 backend of the dialogs (uvngtk.so): real windows made from the
// same templates as the headless backend, loaded by name by the platform
// layer when a display is present.  It holds no dialog logic: it mirrors
// what the dialog manager tells it and reports what the person does
// (UiBackend.h).
//
// GTK is used from one thread only, which this module starts and which runs
// the GTK main loop; the manager's calls come from the dialog threads and
// are queued to it in their order (one idle callback drains the queue), and
// timers are GLib timeouts on it.  Only the font metrics are asked for
// synchronously.
#include "platform/gtk/UiGtkViews.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

// ---- The GTK thread ---------------------------------------------------------------------

// The module's state is never destroyed: the GTK thread runs until the
// process ends and may still drain work while static objects are torn down.
struct WorkQueue
{
    // Guards both members below; it is held only to change them, not while a job runs.
    std::mutex lock;
    std::deque<std::function<void()>> jobs;
    // True from the moment an idle callback is added until it takes the jobs, so at most one is
    // pending.
    bool drainScheduled = false;
};
WorkQueue& Work()
{
    static WorkQueue* work = new WorkQueue;
    return *work;
}

// Runs on the GTK thread and takes the whole queue in one swap. The jobs run after the lock is
// released, because a job that calls Queue would otherwise block on the mutex its own thread
// holds.
gboolean Drain(gpointer)
{
    std::deque<std::function<void()>> work;
    {
        std::lock_guard<std::mutex> hold(Work().lock);
        work.swap(Work().jobs);
        // Cleared under the same lock as the swap: a job pushed from now on finds false and
        // schedules the next drain, so none is left behind.
        Work().drainScheduled = false;
    }
    for (auto& job : work)
        job();
    return G_SOURCE_REMOVE;
}

} // namespace

namespace UiGtk
{

// Set in UiBackendOpen before the GTK thread starts and read by the callbacks here without a lock.
const UiBackendHost* g_host = nullptr;
// The one open wall, or null. The wall operations touch it only inside Ask, and they compare a
// handle with it before using that handle as a widget.
GtkWidget* g_wall = nullptr;

// Callable from the dialog threads and from jobs alike. The job runs later, so it must own what it
// needs: captures by value, no pointers into the caller's arguments.
void Queue(std::function<void()> job)
{
    std::lock_guard<std::mutex> hold(Work().lock);
    Work().jobs.push_back(std::move(job));
    if (!Work().drainScheduled)
    {
        Work().drainScheduled = true;
        g_idle_add(Drain, nullptr);
    }
}

} // namespace UiGtk

using namespace UiGtk;

namespace
{

// GTK thread only. Removing the source also frees its TimerData through the destroy function given
// in StartTimer. A timer that is not in the map is ignored.
void StopTimerNow(UiWindow window, uintptr_t id)
{
    auto found = g_timers.find({window, id});
    if (found == g_timers.end())
        return;
    g_source_remove(found->second);
    g_timers.erase(found);
}

// Belongs to the GLib source, not to g_timers, which holds just the source number.
struct TimerData
{
    UiWindow window;
    uintptr_t id;
};

// Reports one tick to the host on the GTK thread and keeps the source alive, so the timer repeats
// until it is stopped or its dialog is destroyed.
gboolean OnTimer(gpointer data)
{
    const TimerData* timer = static_cast<TimerData*>(data);
    g_host->timerDue(timer->window, timer->id);
    return G_SOURCE_CONTINUE;
}

// ---- The backend's operations, on the dialog threads ------------------------------------

void Metrics(const char* face, uint32_t points, int32_t* width, int32_t* height)
{
    // Null face becomes an empty name. The lambda may capture locals by reference because Ask
    // returns its result, so they are still alive while it runs.
    const UiFontSpec spec = SpecOf(face ? face : "", points);
    auto size = Ask<std::pair<int32_t, int32_t>>(
        [&]
        {
            // Dividing by 26 gives twice the average, and adding 1 before halving rounds it: a
            // width of 390 gives 15, then 16 / 2 = 8 for an average of 7.5, while 364 gives 14,
            // then 15 / 2 = 7.
            int32_t cx = 0, cy = 0;
            Measure(spec, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", &cx, &cy);
            // The average of the 52 letters, rounded as the system does.
            return std::make_pair((cx / 26 + 1) / 2, cy);
        });
    *width = size.first;
    *height = size.second;
}

// Waits for the measurement like Metrics. font must not be null; null text is measured as empty.
void TextExtent(const UiFontSpec* font, const char* text, int32_t* cx, int32_t* cy)
{
    const UiFontSpec spec = *font;
    const std::string t = text ? text : "";
    auto size = Ask<std::pair<int32_t, int32_t>>(
        [&]
        {
            int32_t w = 0, h = 0;
            Measure(spec, t, &w, &h);
            return std::make_pair(w, h);
        });
    *cx = size.first;
    *cy = size.second;
}

// The primary monitor's rectangle (GTK thread); the fallback size when
// there is none.
GdkRectangle PrimaryArea(int width, int height)
{
    GdkRectangle area{0, 0, width, height};
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
    // A display may name no primary monitor; its first one is taken then, and with no monitor at
    // all the size passed in stands.
    if (!monitor && display)
        monitor = gdk_display_get_monitor(display, 0);
    if (monitor)
        gdk_monitor_get_geometry(monitor, &area);
    return area;
}

// Reports only the size of the primary monitor, not its origin, and 1024 x 768 when no monitor is
// found.
void Screen(int32_t* width, int32_t* height)
{
    auto size = Ask<std::pair<int32_t, int32_t>>(
        []
        {
            const GdkRectangle area = PrimaryArea(1024, 768);
            return std::make_pair(int32_t(area.width), int32_t(area.height));
        });
    *width = size.first;
    *height = size.second;
}

// Copies the template with its texts, since the caller's memory need not outlive this call while
// Create runs later. The true result means that the job is queued, not that the window exists.
bool CreateDialog(const UiBackendDialog* dialog)
{
    // Shared rather than captured by value: copying the record would copy its strings and leave
    // the text pointers of the controls aimed at the old ones.
    auto copy = std::make_shared<DialogCopy>();
    copy->dialog = *dialog;
    copy->title = dialog->title ? dialog->title : "";
    copy->font = dialog->fontFace ? dialog->fontFace : "";
    copy->texts.reserve(dialog->controlCount);
    for (size_t i = 0; i < dialog->controlCount; ++i)
    {
        copy->controls.push_back(dialog->controls[i]);
        copy->texts.push_back(dialog->controls[i].text ? dialog->controls[i].text : "");
    }
    // The text pointers are set only after all strings are in place, because a growing vector
    // would move short strings and their characters with them.
    for (size_t i = 0; i < copy->controls.size(); ++i)
        copy->controls[i].text = copy->texts[i].c_str();
    Queue([copy] { Create(*copy); });
    return true;
}

// Takes down the timers, the control entries, the window and the icons in one job, so jobs queued
// later find none of them and do nothing. Destroying an unknown or already destroyed dialog has no
// effect.
void DestroyDialog(UiWindow dialog)
{
    Queue(
        [dialog]
        {
            auto found = g_dialogs.find(dialog);
            if (found == g_dialogs.end())
                return;
            // erase returns the next entry, so the iterator moves on by itself only when nothing
            // was removed. The timers matched are those started on the dialog's own handle.
            for (auto timer = g_timers.begin(); timer != g_timers.end();)
                if (timer->first.first == dialog)
                {
                    g_source_remove(timer->second);
                    timer = g_timers.erase(timer);
                }
                else
                    ++timer;
            for (auto control = g_controls.begin(); control != g_controls.end();)
            {
                if (control->second.dialog != dialog)
                {
                    ++control;
                    continue;
                }
                // Drops the reference SetFont kept for the control's style provider.
                if (control->second.font)
                    g_object_unref(control->second.font);
                control = g_controls.erase(control);
            }
            // Destroying the top-level window destroys the widgets inside it too, so the control
            // entries above needed no widget calls of their own.
            gtk_widget_destroy(found->second.window);
            for (GdkPixbuf* icon : {found->second.smallIcon, found->second.bigIcon})
                if (icon)
                    g_object_unref(icon);
            // Comes last because found is still used for the window and the icons.
            g_dialogs.erase(found);
        });
}

// The handle may name a dialog or a control, so both maps are tried: a dialog gets a new title, a
// control new text. Null text counts as empty.
void SetText(UiWindow window, const char* text)
{
    const std::string t = text ? text : "";
    Queue(
        [window, t]
        {
            auto dialog = g_dialogs.find(window);
            if (dialog != g_dialogs.end())
                gtk_window_set_title(GTK_WINDOW(dialog->second.window), t.c_str());
            auto control = g_controls.find(window);
            if (control != g_controls.end())
                SetControlText(control->second, t);
        });
}

// GTK thread only, as it reads the maps. Returns null for a handle in neither map, which is how a
// job that arrives after DestroyDialog turns into nothing.
GtkWidget* WidgetOf(UiWindow window)
{
    auto dialog = g_dialogs.find(window);
    if (dialog != g_dialogs.end())
        return dialog->second.window;
    auto control = g_controls.find(window);
    return control != g_controls.end() ? control->second.widget : nullptr;
}

// Works for dialogs and controls alike through WidgetOf.
void SetVisible(UiWindow window, bool visible)
{
    Queue(
        [window, visible]
        {
            if (GtkWidget* widget = WidgetOf(window))
                gtk_widget_set_visible(widget, visible);
        });
}

// GTK also makes the children of an insensitive widget insensitive, so disabling a dialog disables
// its controls without changing their own settings.
void SetEnabled(UiWindow window, bool enabled)
{
    Queue(
        [window, enabled]
        {
            if (GtkWidget* widget = WidgetOf(window))
                gtk_widget_set_sensitive(widget, enabled);
        });
}

void SetCheck(UiWindow window, int state)
{
    Queue(
        [window, state]
        {
            auto control = g_controls.find(window);
            // The handle may belong to a control that has no check state; only toggle buttons,
            // which include check and radio buttons, go on.
            if (control == g_controls.end() || !GTK_IS_TOGGLE_BUTTON(control->second.inner))
                return;
            // Setting the state emits the same toggled signal as a click, so updating stays in
            // scope until the job ends. Any state other than BST_CHECKED shows as unchecked.
            Updating updating;
            gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(control->second.inner), state == BST_CHECKED);
        });
}

// For a dialog x and y move the window while cx and cy size the area that holds its controls; for
// a control all four are relative to that area.
void SetPosition(UiWindow window, int32_t x, int32_t y, int32_t cx, int32_t cy)
{
    Queue(
        [=]
        {
            auto dialog = g_dialogs.find(window);
            if (dialog != g_dialogs.end())
            {
                gtk_window_move(GTK_WINDOW(dialog->second.window), x, y);
                gtk_widget_set_size_request(dialog->second.fixed, cx, cy);
                return;
            }
            auto control = g_controls.find(window);
            if (control == g_controls.end())
                return;
            // Relies on the control's dialog still being in the map, which holds because
            // DestroyDialog removes both in one job. The index operator would add an empty entry
            // for a missing dialog.
            GtkWidget* fixed = g_dialogs[control->second.dialog].fixed;
            gtk_fixed_move(GTK_FIXED(fixed), control->second.widget, x, y);
            gtk_widget_set_size_request(control->second.widget, cx, cy);
        });
}

void SetProgress(UiWindow window, int32_t low, int32_t high, int32_t position)
{
    Queue(
        [=]
        {
            auto control = g_controls.find(window);
            if (control == g_controls.end() || control->second.kind != UiControlKind::Progress)
                return;
            // Maps the range to 0 to 1: low 0, high 200 and position 50 give 0.25. An empty or
            // reversed range gives 0 instead of a division by zero.
            const double fraction = high > low ? double(position - low) / double(high - low) : 0.0;
            gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(control->second.inner), fraction);
        });
}

// Every text must be non-null, as each one is turned into a string here, before the caller's array
// can go away. Controls other than list and combo boxes ignore the call.
void SetItems(UiWindow window, const char* const* texts, size_t count, int selected)
{
    std::vector<std::string> items(texts, texts + count);
    Queue(
        [window, items, selected]
        {
            auto control = g_controls.find(window);
            if (control != g_controls.end() && (control->second.kind == UiControlKind::ListBox ||
                                                control->second.kind == UiControlKind::ComboBox))
                SetListItems(control->second, items, selected);
        });
}

void SetPasswordChar(UiWindow window, char character)
{
    Queue(
        [window, character]
        {
            auto control = g_controls.find(window);
            if (control == g_controls.end() || !GTK_IS_ENTRY(control->second.inner))
                return;
            GtkEntry* entry = GTK_ENTRY(control->second.inner);
            // Zero shows the text and any other value masks it; the character itself is not passed
            // on, so GTK picks the masking sign.
            gtk_entry_set_visibility(entry, character == 0);
        });
}

// Acts on dialogs only; a control's handle is ignored.
void Raise(UiWindow window)
{
    Queue(
        [window]
        {
            auto dialog = g_dialogs.find(window);
            if (dialog != g_dialogs.end())
                gtk_window_present(GTK_WINDOW(dialog->second.window));
        });
}

// A request to the window manager, which decides whether to honour it.
void SetTopmost(UiWindow window, bool topmost)
{
    Queue(
        [window, topmost]
        {
            auto dialog = g_dialogs.find(window);
            if (dialog != g_dialogs.end())
                gtk_window_set_keep_above(GTK_WINDOW(dialog->second.window), topmost);
        });
}

// interval is in milliseconds. The new source owns its TimerData and deletes it when the source is
// removed.
void StartTimer(UiWindow window, uintptr_t id, uint32_t interval)
{
    Queue(
        [=]
        {
            // Starting a running timer again replaces it. Without this the old source would go on
            // ticking after its number was overwritten, and nothing could stop it.
            StopTimerNow(window, id);
            g_timers[{window, id}] =
                g_timeout_add_full(G_PRIORITY_DEFAULT, interval, OnTimer, new TimerData{window, id},
                                   [](gpointer data) { delete static_cast<TimerData*>(data); });
        });
}

// The removal is queued, so a tick may still reach the host after this returns. Timers also run at
// a higher priority than the idle callback that drains the queue.
void StopTimer(UiWindow window, uintptr_t id)
{
    Queue([=] { StopTimerNow(window, id); });
}

// Gives the control a style provider of its own, built from the given font. font must not be null;
// the copy is taken before queueing.
void SetFont(UiWindow window, const UiFontSpec* font)
{
    const UiFontSpec spec = *font;
    Queue(
        [window, spec]
        {
            auto control = g_controls.find(window);
            if (control == g_controls.end())
                return;
            ControlView& view = control->second;
            GtkStyleContext* style = gtk_widget_get_style_context(view.inner);
            // The previous provider has to leave the style context first, or the old and new rules
            // would both apply and a value the new font leaves out would persist.
            if (view.font)
            {
                gtk_style_context_remove_provider(style, GTK_STYLE_PROVIDER(view.font));
                g_object_unref(view.font);
            }
            // Face "Sans", height -13 and weight 700 become * { font-family: "Sans"; font-size:
            // 13px; font-weight: 700; }. A part that is empty or zero is left out, so the theme
            // decides it.
            std::string css = "* {";
            if (spec.face[0])
                css += " font-family: \"" + std::string(spec.face) + "\";";
            // The height may come with either sign; its magnitude is taken as pixels.
            if (spec.height != 0)
                css += " font-size: " + std::to_string(spec.height < 0 ? -spec.height : spec.height) + "px;";
            if (spec.weight > 0)
                css += " font-weight: " + std::to_string(spec.weight) + ";";
            css += " }";
            // view.font keeps this reference until the next SetFont or DestroyDialog releases it.
            view.font = gtk_css_provider_new();
            gtk_css_provider_load_from_data(view.font, css.c_str(), -1, nullptr);
            gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(view.font),
                                           GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        });
}

// Copies each operation with its font, text and pixels, because the drawing happens after the
// caller's array may be gone.
void Paint(UiWindow window, const UiBackendPaintOp* ops, size_t count)
{
    std::vector<PaintCopy> copies;
    for (size_t i = 0; i < count; ++i)
    {
        const UiBackendPaintOp& op = ops[i];
        PaintCopy copy{
            op.kind,   op.rect, op.colour, op.font ? *op.font : UiFontSpec{}, op.text ? op.text : "",
            op.iconId, {}};
        // An image carries one word for each pixel of its rectangle, so 16 x 16 copies 256 words.
        // The rectangle must not be reversed, since the differences become unsigned.
        if (op.kind == UiPaintKind::Image && op.pixels)
            copy.pixels.assign(op.pixels, op.pixels + size_t(op.rect.right - op.rect.left) *
                                                          size_t(op.rect.bottom - op.rect.top));
        copies.push_back(std::move(copy));
    }
    Queue(
        [window, copies]
        {
            auto dialog = g_dialogs.find(window);
            if (dialog == g_dialogs.end())
                return;
            // The stored list is replaced, not extended, so each call must bring everything the
            // dialog should show. The redraw is only requested here and follows from the main
            // loop.
            dialog->second.painted = copies;
            gtk_widget_queue_draw(dialog->second.fixed);
        });
}

void SetCursor(UiWindow window, uint32_t cursor)
{
    Queue(
        [window, cursor]
        {
            auto dialog = g_dialogs.find(window);
            GdkWindow* surface =
                dialog != g_dialogs.end() ? gtk_widget_get_window(dialog->second.window) : nullptr;
            // A window has no GDK surface before it is realized; the cursor request is dropped
            // then.
            if (!surface)
                return;
            const char* name = cursor == UI_CURSOR_HAND   ? "pointer"
                               : cursor == UI_CURSOR_WAIT ? "wait"
                                                          : "default";
            GdkCursor* shape = gdk_cursor_new_from_name(gdk_window_get_display(surface), name);
            gdk_window_set_cursor(surface, shape);
            // The cursor may be null when the theme lacks the name. The window holds its own
            // reference, so ours is released.
            if (shape)
                g_object_unref(shape);
        });
}

// Sets one of the dialog's two icons from size x size pixels. Null pixels or a size of zero or
// less clear that icon.
void SetIcon(UiWindow window, bool big, const uint32_t* pixels, int32_t size)
{
    std::vector<uint32_t> copy;
    if (pixels && size > 0)
        copy.assign(pixels, pixels + size_t(size) * size_t(size));
    Queue(
        [window, big, copy, size]
        {
            auto dialog = g_dialogs.find(window);
            if (dialog == g_dialogs.end())
                return;
            DialogView& view = dialog->second;
            // A reference to the pointer inside the view, so that the release and the new pixbuf
            // below both act on the chosen icon.
            GdkPixbuf*& slot = big ? view.bigIcon : view.smallIcon;
            if (slot)
                g_object_unref(slot);
            slot = nullptr;
            if (!copy.empty())
            {
                // BGRA words to the RGBA bytes of a pixbuf.
                slot = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size);
                guchar* data = gdk_pixbuf_get_pixels(slot);
                const int stride = gdk_pixbuf_get_rowstride(slot);
                for (int y = 0; y < size; ++y)
                    for (int x = 0; x < size; ++x)
                    {
                        // Rows lie stride bytes apart, which need not equal size * 4. The word
                        // 0xFFC86407 becomes the bytes C8 64 07 FF: red, green, blue, alpha.
                        const uint32_t p = copy[size_t(y) * size_t(size) + size_t(x)];
                        guchar* out = data + y * stride + x * 4;
                        out[0] = guchar(p >> 16);
                        out[1] = guchar(p >> 8);
                        out[2] = guchar(p);
                        out[3] = guchar(p >> 24);
                    }
            }
            // The window's icon list is set as a whole, so the icon that did not change goes in
            // again. GTK takes its own references; only the list cells are freed here.
            GList* icons = nullptr;
            for (GdkPixbuf* icon : {view.smallIcon, view.bigIcon})
                if (icon)
                    icons = g_list_append(icons, icon);
            gtk_window_set_icon_list(GTK_WINDOW(view.window), icons);
            g_list_free(icons);
        });
}

// Travels with the response handler and is deleted with its closure.
struct BoxData
{
    uintptr_t token;
    uint32_t type;
};

// Turns GTK's response into the button code the host expects. The buttons were added with their ID
// codes, which are positive, while GTK's own responses such as closing the window are negative.
void OnBoxResponse(GtkDialog* box, gint response, gpointer data)
{
    const BoxData* box_data = static_cast<BoxData*>(data);
    const uint32_t buttons = box_data->type & 0x0F;
    int code = response;
    if (response <= 0)
    {
        // The close box: Cancel where the box has one, OK for a box of OK
        // alone; the other boxes cannot be closed that way.
        if (buttons == MB_OK)
            code = IDOK;
        else if (buttons == MB_OKCANCEL || buttons == MB_YESNOCANCEL || buttons == MB_RETRYCANCEL)
            code = IDCANCEL;
        else
            return;
    }
    // The token is read before the box is destroyed, because destroying it releases the handler
    // and with it box_data.
    g_host->messageBoxAnswered(box_data->token, code);
    gtk_widget_destroy(GTK_WIDGET(box));
}

// Returns at once; the answer comes later through messageBoxAnswered with the same token. The low
// four bits of type choose the buttons and the next four the icon, so 0x24 asks a question with
// Yes and No.
bool MessageBox(uintptr_t token, UiWindow parent, const char* text, const char* caption, uint32_t type)
{
    const std::string t = text ? text : "", c = caption ? caption : "";
    Queue(
        [=]
        {
            GtkMessageType kind = GTK_MESSAGE_INFO;
            switch (type & 0xF0)
            {
            case MB_ICONHAND:
                kind = GTK_MESSAGE_ERROR;
                break;
            case MB_ICONQUESTION:
                kind = GTK_MESSAGE_QUESTION;
                break;
            case MB_ICONEXCLAMATION:
                kind = GTK_MESSAGE_WARNING;
                break;
            default:
                break;
            }
            // The owner is looked up when the job runs. If it has gone by then, the box appears
            // without an owner in the middle of the screen.
            auto owner = g_dialogs.find(parent);
            // The text goes through "%s" so that a percent sign in it is not read as a format.
            GtkWidget* box = gtk_message_dialog_new(
                owner != g_dialogs.end() ? GTK_WINDOW(owner->second.window) : nullptr,
                GTK_DIALOG_DESTROY_WITH_PARENT, kind, GTK_BUTTONS_NONE, "%s", t.c_str());
            gtk_window_set_title(GTK_WINDOW(box), c.c_str());
            gtk_window_set_position(GTK_WINDOW(box), owner != g_dialogs.end() ? GTK_WIN_POS_CENTER_ON_PARENT
                                                                              : GTK_WIN_POS_CENTER);
            // Built once and never destroyed, as the module's other state.
            static const auto* sets = new std::vector<std::pair<const char*, int>>[6]
            {
                {{"_OK", IDOK}}, {{"_OK", IDOK}, {"_Cancel", IDCANCEL}},
                    {{"_Abort", IDABORT}, {"_Retry", IDRETRY}, {"_Ignore", IDIGNORE}},
                    {{"_Yes", IDYES}, {"_No", IDNO}, {"_Cancel", IDCANCEL}}, {{"_Yes", IDYES}, {"_No", IDNO}},
                    {{"_Retry", IDRETRY}, {"_Cancel", IDCANCEL}},
            };
            // The value indexes the sets directly, so their order must follow the numbers of the
            // MB_ constants. Values of 6 and above get the plain OK box.
            const uint32_t buttons = type & 0x0F;
            const auto& set = sets[buttons < 6 ? buttons : 0];
            for (const auto& [label, code] : set)
                gtk_dialog_add_button(GTK_DIALOG(box), label, code);
            // The first button of each set answers the Enter key.
            gtk_dialog_set_default_response(GTK_DIALOG(box), set.front().second);
            // These two sets have no code that could stand for closing the box, so the window is
            // asked to offer no close button.
            if (buttons == MB_YESNO || buttons == MB_ABORTRETRYIGNORE)
                gtk_window_set_deletable(GTK_WINDOW(box), FALSE);
            // An unknown button value is cleared to 0, so that OnBoxResponse sees the OK box that
            // was really shown and answers a close with IDOK.
            g_signal_connect_data(
                box, "response", G_CALLBACK(OnBoxResponse),
                new BoxData{token, buttons < 6 ? type : (type & ~0x0Fu)},
                [](gpointer data, GClosure*) { delete static_cast<BoxData*>(data); }, GConnectFlags(0));
            gtk_widget_show(box);
        });
    return true;
}

// Reports the chosen path, or null for Cancel and for closing the window. The path is freed right
// after the call, so the host must be done with the pointer when it returns.
void OnChooserResponse(GtkDialog* dialog, gint response, gpointer data)
{
    const uintptr_t token = *static_cast<uintptr_t*>(data);
    gchar* path =
        response == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)) : nullptr;
    g_host->chooserAnswered(token, path);
    g_free(path);
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

// GTK's own file and folder chooser, modal for its owner.
bool Chooser(uintptr_t token, UiWindow parent, const UiBackendChooser* chooser)
{
    const UiBackendChooserKind kind = chooser->kind;
    const std::string title = chooser->title ? chooser->title : "";
    const std::string folder = chooser->folder ? chooser->folder : "";
    const std::string name = chooser->fileName ? chooser->fileName : "";
    // Names and patterns run in parallel arrays of filterCount entries, and none of them may be
    // null.
    std::vector<std::pair<std::string, std::string>> filters;
    for (size_t i = 0; i < chooser->filterCount; ++i)
        filters.emplace_back(chooser->filterNames[i], chooser->filterPatterns[i]);
    Queue(
        [=]
        {
            const GtkFileChooserAction action = kind == UI_CHOOSER_SAVE ? GTK_FILE_CHOOSER_ACTION_SAVE
                                                : kind == UI_CHOOSER_FOLDER
                                                    ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                    : GTK_FILE_CHOOSER_ACTION_OPEN;
            auto owner = g_dialogs.find(parent);
            GtkWidget* dialog = gtk_file_chooser_dialog_new(
                title.c_str(), owner != g_dialogs.end() ? GTK_WINDOW(owner->second.window) : nullptr, action,
                "_Cancel", GTK_RESPONSE_CANCEL,
                kind == UI_CHOOSER_SAVE     ? "_Save"
                : kind == UI_CHOOSER_FOLDER ? "_Select"
                                            : "_Open",
                GTK_RESPONSE_ACCEPT, nullptr);
            GtkFileChooser* files = GTK_FILE_CHOOSER(dialog);
            gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
            gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
            // Limits the choice to local files, so the result can be given as a path.
            gtk_file_chooser_set_local_only(files, TRUE);
            if (kind == UI_CHOOSER_SAVE)
                gtk_file_chooser_set_do_overwrite_confirmation(files, TRUE);
            if (!folder.empty())
                gtk_file_chooser_set_current_folder(files, folder.c_str());
            if (!name.empty())
            {
                // A name to save under need not exist yet and is only typed into the field. An
                // existing file is selected by its full path, so folder must end in a slash for
                // the two to join correctly.
                if (kind == UI_CHOOSER_SAVE)
                    gtk_file_chooser_set_current_name(files, name.c_str());
                else
                    gtk_file_chooser_set_filename(files, (folder + name).c_str());
            }
            for (const auto& [display, patterns] : filters)
            {
                GtkFileFilter* filter = gtk_file_filter_new();
                gtk_file_filter_set_name(filter, display.c_str());
                size_t start = 0;
                // Splits at semicolons: "*.cer;*.crt" gives the piece from 0 to 5, then the one
                // from 6 to 11, and start becomes 12, past the length of 11. Empty pieces are
                // skipped.
                while (start <= patterns.size())
                {
                    // Without a further semicolon find returns npos, which min turns into the end
                    // of the text.
                    const size_t end = std::min(patterns.find(';', start), patterns.size());
                    if (end > start)
                        gtk_file_filter_add_pattern(filter, patterns.substr(start, end - start).c_str());
                    start = end + 1;
                }
                // The chooser takes over the new filter, so it is not released here.
                gtk_file_chooser_add_filter(files, filter);
            }
            g_signal_connect_data(
                dialog, "response", G_CALLBACK(OnChooserResponse), new uintptr_t(token),
                [](gpointer data, GClosure*) { delete static_cast<uintptr_t*>(data); }, GConnectFlags(0));
            gtk_widget_show(dialog);
        });
    return true;
}

// ---- The dimmed wall --------------------------------------------------------------------

bool CaptureScreen(uint32_t** pixels, int32_t* width, int32_t* height)
{
    // The pixels go out in a malloc block that the caller frees, as UiCaptureScreen does. When the
    // allocation fails, the pointer is null and the result false.
    return Ask<bool>(
        [=]
        {
            GdkWindow* root = gdk_get_default_root_window();
            if (!root)
                return false;
            const int w = gdk_window_get_width(root), h = gdk_window_get_height(root);
            GdkPixbuf* shot = w > 0 && h > 0 ? gdk_pixbuf_get_from_window(root, 0, 0, w, h) : nullptr;
            if (!shot)
                return false;
            const int channels = gdk_pixbuf_get_n_channels(shot);
            const int stride = gdk_pixbuf_get_rowstride(shot);
            const guchar* data = gdk_pixbuf_read_pixels(shot);
            uint32_t* out = static_cast<uint32_t*>(std::malloc(size_t(w) * size_t(h) * 4));
            if (out)
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < w; ++x)
                    {
                        // The source may have three or four channels and padded rows, so the
                        // address uses both counts. Bytes C8 64 07 become 0xFFC86407; alpha is
                        // always set to opaque.
                        const guchar* p = data + size_t(y) * size_t(stride) + size_t(x) * size_t(channels);
                        out[size_t(y) * size_t(w) + size_t(x)] =
                            0xFF000000u | uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
                    }
            g_object_unref(shot);
            *pixels = out;
            *width = w;
            *height = h;
            return out != nullptr;
        });
}

// Converts the picture on the calling thread and builds the window on the GTK thread. The handle
// is the widget's address; 0 means a wall is already open.
uintptr_t WallOpen(const uint32_t* pixels, int32_t width, int32_t height)
{
    std::vector<guchar> rgb;
    if (pixels && width > 0 && height > 0)
    {
        rgb.resize(size_t(width) * size_t(height) * 3);
        for (size_t i = 0; i < size_t(width) * size_t(height); ++i)
        {
            // Drops the alpha byte and orders the rest red, green, blue, three bytes to a pixel
            // without row padding.
            rgb[3 * i] = guchar(pixels[i] >> 16);
            rgb[3 * i + 1] = guchar(pixels[i] >> 8);
            rgb[3 * i + 2] = guchar(pixels[i]);
        }
    }
    return Ask<uintptr_t>(
        [&]() -> uintptr_t
        {
            if (g_wall)
                return 0;
            // The picture's size is used only when no monitor can be found.
            const GdkRectangle area = PrimaryArea(width, height);
            GtkWidget* wall = gtk_window_new(GTK_WINDOW_TOPLEVEL);
            GtkWindow* window = GTK_WINDOW(wall);
            gtk_window_set_decorated(window, FALSE);
            gtk_window_set_keep_above(window, TRUE);
            // The wall must not take the focus, which belongs to the dialog in front of it.
            gtk_window_set_accept_focus(window, FALSE);
            gtk_window_set_focus_on_map(window, FALSE);
            gtk_window_set_skip_taskbar_hint(window, TRUE);
            gtk_window_move(window, area.x, area.y);
            gtk_widget_set_size_request(wall, area.width, area.height);
            if (!rgb.empty())
            {
                // This pixbuf only borrows the bytes of rgb, which end with this function. The
                // copy owns its pixels and can stay with the image for as long as the wall shows.
                GdkPixbuf* picture = gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, width,
                                                              height, width * 3, nullptr, nullptr);
                GdkPixbuf* copy = picture ? gdk_pixbuf_copy(picture) : nullptr;
                if (picture)
                    g_object_unref(picture);
                if (copy)
                {
                    gtk_container_add(GTK_CONTAINER(wall), gtk_image_new_from_pixbuf(copy));
                    g_object_unref(copy);
                }
            }
            gtk_window_fullscreen(window);
            gtk_widget_show_all(wall);
            g_wall = wall;
            return reinterpret_cast<uintptr_t>(wall);
        });
}

// GDK calls this while it prepares the grab, because a grab needs a window that is visible.
void ShowForGrab(GdkSeat*, GdkWindow* window, gpointer)
{
    gdk_window_show(window);
}

bool WallGrab(uintptr_t handle)
{
    return Ask<bool>(
        [=]
        {
            GtkWidget* wall = reinterpret_cast<GtkWidget*>(handle);
            // A handle that is not the open wall is refused without being dereferenced, so an old
            // handle does no harm after WallClose.
            if (!wall || wall != g_wall)
                return false;
            // Makes sure that the widget has a GDK window to grab on.
            gtk_widget_realize(wall);
            GdkWindow* window = gtk_widget_get_window(wall);
            GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
            // Owner events: this process's dialogs above the wall get their
            // input as usual; no other client gets any.
            return window && seat &&
                   gdk_seat_grab(seat, window, GDK_SEAT_CAPABILITY_ALL, TRUE, nullptr, nullptr, ShowForGrab,
                                 nullptr) == GDK_GRAB_SUCCESS;
        });
}

// Waits until the wall is gone. The seat is released first, whether or not WallGrab succeeded
// before.
void WallClose(uintptr_t handle)
{
    Ask<bool>(
        [=]
        {
            GtkWidget* wall = reinterpret_cast<GtkWidget*>(handle);
            if (!wall || wall != g_wall)
                return false;
            if (GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default()))
                gdk_seat_ungrab(seat);
            gtk_widget_destroy(wall);
            // Allows the next WallOpen and makes a second close with this handle return false.
            g_wall = nullptr;
            return true;
        });
}

// The designators must follow the order in which UiBackend declares its members. Members left out
// would be null.
const UiBackend kGtk = {.version = UI_BACKEND_VERSION,
                        .name = "gtk",
                        .metrics = Metrics,
                        .textExtent = TextExtent,
                        .screen = Screen,
                        .createDialog = CreateDialog,
                        .destroyDialog = DestroyDialog,
                        .setText = SetText,
                        .setVisible = SetVisible,
                        .setEnabled = SetEnabled,
                        .setCheck = SetCheck,
                        .setPosition = SetPosition,
                        .setProgress = SetProgress,
                        .setItems = SetItems,
                        .setPasswordChar = SetPasswordChar,
                        .raise = Raise,
                        .setTopmost = SetTopmost,
                        .startTimer = StartTimer,
                        .stopTimer = StopTimer,
                        .setFont = SetFont,
                        .paint = Paint,
                        .setCursor = SetCursor,
                        .setIcon = SetIcon,
                        .messageBox = MessageBox,
                        .chooser = Chooser,
                        .captureScreen = CaptureScreen,
                        .wallOpen = WallOpen,
                        .wallGrab = WallGrab,
                        .wallClose = WallClose};

} // namespace

// Starts the GTK thread; false when GTK cannot open the display.  Called
// once, by the platform layer.
extern "C" __attribute__((visibility("default"))) bool UiBackendOpen(const UiBackendHost* host,
                                                                     UiBackend* backend)
{
    // The version is compared before anything else is used, since both sides must agree on the
    // layout of the host and backend tables.
    if (!host || !backend || host->version != UI_BACKEND_VERSION)
        return false;
    // Must come before the thread starts, as its callbacks use it. Only the pointer is kept, so
    // the host table has to outlive the module's use.
    g_host = host;
    std::promise<bool> started;
    std::future<bool> result = started.get_future();
    // The thread runs the GTK main loop until the process ends; at its end
    // the loop is stopped first, so that GTK does not draw while the
    // process tears down what it uses.
    static std::thread* loop = nullptr;
    loop = new std::thread(
        [&started]
        {
            // GTK is initialized on the same thread that runs its main loop. Jobs queued before
            // gtk_main begins wait for the loop to reach them.
            const bool ok = gtk_init_check(nullptr, nullptr);
            started.set_value(ok);
            if (ok)
                gtk_main();
        });
    // Blocks until the initialization result is known. On failure the thread ends without a main
    // loop, so the join returns, and backend is left unfilled.
    if (!result.get())
    {
        loop->join();
        return false;
    }
    std::atexit(
        []
        {
            // exit may be called from a callback on the GTK thread, which cannot join itself.
            if (std::this_thread::get_id() == loop->get_id())
                return;
            // The quit goes through the queue, so the jobs already waiting run before it, and the
            // loop is left from its own thread.
            Queue([] { gtk_main_quit(); });
            loop->join();
        });
    *backend = kGtk;
    return true;
}
