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
#include "platform/UiBackend.h"

#include <gtk/gtk.h>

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

const UiBackendHost* g_host = nullptr;

// ---- The GTK thread ---------------------------------------------------------------------

// The module's state is never destroyed: the GTK thread runs until the
// process ends and may still drain work while static objects are torn down.
struct WorkQueue
{
    std::mutex lock;
    std::deque<std::function<void()>> jobs;
    bool drainScheduled = false;
};
WorkQueue& Work()
{
    static WorkQueue* work = new WorkQueue;
    return *work;
}

gboolean Drain(gpointer)
{
    std::deque<std::function<void()>> work;
    {
        std::lock_guard<std::mutex> hold(Work().lock);
        work.swap(Work().jobs);
        Work().drainScheduled = false;
    }
    for (auto& job : work)
        job();
    return G_SOURCE_REMOVE;
}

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
Views& g_views = *new Views;
std::map<UiWindow, DialogView>& g_dialogs = g_views.dialogs;
std::map<UiWindow, ControlView>& g_controls = g_views.controls;
std::map<std::pair<UiWindow, uintptr_t>, guint>& g_timers = g_views.timers;
// Set while the manager's own changes are applied: the signals they raise
// are not the person's doing.
int g_updating = 0;

struct Updating
{
    Updating() { ++g_updating; }
    ~Updating() { --g_updating; }
};

gpointer AsPointer(UiWindow window)
{
    return reinterpret_cast<gpointer>(window);
}
UiWindow AsWindow(gpointer pointer)
{
    return reinterpret_cast<UiWindow>(pointer);
}

// "&OK" -> "_OK", "&&" -> "&", '_' kept as itself.
std::string Mnemonic(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] == '&' && i + 1 < text.size())
            out += text[++i] == '&' ? "&" : std::string("_") + text[i];
        else if (text[i] == '_')
            out += "__";
        else
            out += text[i];
    }
    return out;
}

// A Pango description of a font: the face (else the desktop's font), the
// height in pixels (0: the desktop's size), the weight.
PangoFontDescription* FontOf(const UiFontSpec& spec)
{
    gchar* name = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-font-name", &name, nullptr);
    PangoFontDescription* font = pango_font_description_from_string(name ? name : "Sans 10");
    g_free(name);
    if (spec.face[0])
        pango_font_description_set_family(font, spec.face);
    if (spec.height != 0)
        pango_font_description_set_absolute_size(font, double(spec.height < 0 ? -spec.height : spec.height) *
                                                           PANGO_SCALE);
    if (spec.weight > 0)
        pango_font_description_set_weight(font, PangoWeight(spec.weight));
    return font;
}

UiFontSpec SpecOf(const std::string& face, uint32_t points)
{
    UiFontSpec spec{};
    std::snprintf(spec.face, sizeof spec.face, "%s", face.c_str());
    spec.height = points ? -int32_t((points * 96 + 36) / 72) : 0;
    return spec;
}

PangoLayout* LayoutOf(PangoContext* context, const UiFontSpec& spec, const std::string& text)
{
    PangoLayout* layout = pango_layout_new(context);
    PangoFontDescription* font = FontOf(spec);
    pango_layout_set_font_description(layout, font);
    pango_font_description_free(font);
    pango_layout_set_text(layout, text.c_str(), -1);
    return layout;
}

void Measure(const UiFontSpec& spec, const std::string& text, int32_t* cx, int32_t* cy)
{
    PangoContext* context = pango_font_map_create_context(pango_cairo_font_map_get_default());
    PangoLayout* layout = LayoutOf(context, spec, text);
    int width = 0, height = 0;
    pango_layout_get_pixel_size(layout, &width, &height);
    g_object_unref(layout);
    g_object_unref(context);
    *cx = width;
    *cy = height;
}

void OnClicked(GtkButton*, gpointer data)
{
    if (g_updating)
        return;
    const ControlView& view = g_controls[AsWindow(data)];
    g_host->post(view.dialog, WM_COMMAND, UI_MAKEWPARAM(view.id, BN_CLICKED), intptr_t(AsWindow(data)));
}

void OnToggled(GtkToggleButton* button, gpointer data)
{
    if (!g_updating)
        g_host->checkChanged(AsWindow(data),
                             gtk_toggle_button_get_active(button) ? BST_CHECKED : BST_UNCHECKED);
}

void OnEntryChanged(GtkEditable* editable, gpointer data)
{
    if (g_updating)
        return;
    gchar* text = gtk_editable_get_chars(editable, 0, -1);
    g_host->textChanged(AsWindow(data), text);
    g_free(text);
}

void OnBufferChanged(GtkTextBuffer* buffer, gpointer data)
{
    if (g_updating)
        return;
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    g_host->textChanged(AsWindow(data), text);
    g_free(text);
}

void OnComboChanged(GtkComboBox* combo, gpointer data)
{
    if (!g_updating)
        g_host->selectionChanged(AsWindow(data), gtk_combo_box_get_active(combo));
}

void OnRowSelected(GtkListBox*, GtkListBoxRow* row, gpointer data)
{
    if (!g_updating)
        g_host->selectionChanged(AsWindow(data), row ? gtk_list_box_row_get_index(row) : -1);
}

void SetColour(cairo_t* cairo, uint32_t colour)
{
    cairo_set_source_rgb(cairo, (colour & 0xFF) / 255.0, ((colour >> 8) & 0xFF) / 255.0,
                         ((colour >> 16) & 0xFF) / 255.0);
}

const char* IconName(uint32_t id)
{
    switch (id)
    {
    case UI_ICON_HAND:
        return "dialog-error";
    case UI_ICON_QUESTION:
        return "dialog-question";
    case UI_ICON_EXCLAMATION:
        return "dialog-warning";
    default:
        return "dialog-information";
    }
}

void DrawImage(cairo_t* cairo, const PaintCopy& op)
{
    const int width = op.rect.right - op.rect.left, height = op.rect.bottom - op.rect.top;
    const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, width);
    std::vector<unsigned char> data(size_t(stride) * size_t(height));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
        {
            // Cairo wants premultiplied alpha.
            const uint32_t p = op.pixels[size_t(y) * size_t(width) + size_t(x)];
            const uint32_t a = p >> 24;
            auto channel = [&](int shift) { return ((p >> shift) & 0xFF) * a / 255; };
            const uint32_t premultiplied = (a << 24) | (channel(16) << 16) | (channel(8) << 8) | channel(0);
            std::memcpy(&data[size_t(y) * size_t(stride) + size_t(x) * 4], &premultiplied, 4);
        }
    cairo_surface_t* surface =
        cairo_image_surface_create_for_data(data.data(), CAIRO_FORMAT_ARGB32, width, height, stride);
    cairo_set_source_surface(cairo, surface, op.rect.left, op.rect.top);
    cairo_paint(cairo);
    cairo_surface_destroy(surface);
}

// The dialog's painted list, below its controls.
gboolean OnDraw(GtkWidget* widget, cairo_t* cairo, gpointer data)
{
    const DialogView& view = g_dialogs[AsWindow(data)];
    for (const PaintCopy& op : view.painted)
    {
        cairo_save(cairo);
        switch (op.kind)
        {
        case UiPaintKind::FillRect:
            SetColour(cairo, op.colour);
            cairo_rectangle(cairo, op.rect.left, op.rect.top, op.rect.right - op.rect.left,
                            op.rect.bottom - op.rect.top);
            cairo_fill(cairo);
            break;
        case UiPaintKind::Text:
        {
            PangoLayout* layout = LayoutOf(gtk_widget_get_pango_context(widget), op.font, op.text);
            SetColour(cairo, op.colour);
            cairo_move_to(cairo, op.rect.left, op.rect.top);
            pango_cairo_show_layout(cairo, layout);
            g_object_unref(layout);
            break;
        }
        case UiPaintKind::Icon:
            if (GdkPixbuf* icon = gtk_icon_theme_load_icon(gtk_icon_theme_get_default(), IconName(op.iconId),
                                                           op.rect.right - op.rect.left,
                                                           GTK_ICON_LOOKUP_FORCE_SIZE, nullptr))
            {
                gdk_cairo_set_source_pixbuf(cairo, icon, op.rect.left, op.rect.top);
                cairo_paint(cairo);
                g_object_unref(icon);
            }
            break;
        case UiPaintKind::Image:
            DrawImage(cairo, op);
            break;
        }
        cairo_restore(cairo);
    }
    return FALSE; // the controls are drawn on top
}

// The pointer in the dialog's client pixels.
intptr_t ClientPoint(UiWindow dialog, double rootX, double rootY)
{
    int left = 0, top = 0;
    if (GdkWindow* window = gtk_widget_get_window(g_dialogs[dialog].window))
        gdk_window_get_origin(window, &left, &top);
    return intptr_t(UI_MAKEWPARAM(int(rootX) - left, int(rootY) - top));
}

void PostMouse(UiWindow dialog, uint32_t message, double rootX, double rootY)
{
    g_host->post(dialog, WM_SETCURSOR, dialog, intptr_t(HTCLIENT | (message << 16)));
    g_host->post(dialog, message, 0, ClientPoint(dialog, rootX, rootY));
}

gboolean OnMotion(GtkWidget*, GdkEventMotion* event, gpointer data)
{
    PostMouse(AsWindow(data), WM_MOUSEMOVE, event->x_root, event->y_root);
    return FALSE;
}

gboolean OnButton(GtkWidget*, GdkEventButton* event, gpointer data)
{
    if (event->button == 1 && (event->type == GDK_BUTTON_PRESS || event->type == GDK_BUTTON_RELEASE))
        PostMouse(AsWindow(data), event->type == GDK_BUTTON_PRESS ? WM_LBUTTONDOWN : WM_LBUTTONUP,
                  event->x_root, event->y_root);
    return FALSE;
}

gboolean OnLeave(GtkWidget*, GdkEventCrossing* event, gpointer data)
{
    if (event->detail != GDK_NOTIFY_INFERIOR)
        g_host->post(AsWindow(data), WM_MOUSELEAVE, 0, 0);
    return FALSE;
}

gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data)
{
    g_host->post(AsWindow(data), WM_CLOSE, 0, 0);
    return TRUE; // the manager destroys the window when the dialog ends
}

// Escape is Cancel; Enter outside a button and a multi-line edit presses
// the default button, as the dialog manager of the system does.
gboolean OnKey(GtkWidget* window, GdkEventKey* event, gpointer data)
{
    const UiWindow dialog = AsWindow(data);
    if (event->keyval == GDK_KEY_Escape)
    {
        g_host->post(dialog, WM_COMMAND, UI_MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
        return TRUE;
    }
    if (event->keyval == GDK_KEY_Return || event->keyval == GDK_KEY_KP_Enter)
    {
        GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(window));
        if (focus && (GTK_IS_BUTTON(focus) || GTK_IS_TEXT_VIEW(focus)))
            return FALSE;
        g_host->post(dialog, WM_COMMAND, UI_MAKEWPARAM(g_dialogs[dialog].defaultId, BN_CLICKED), 0);
        return TRUE;
    }
    return FALSE;
}

void SetListItems(ControlView& view, const std::vector<std::string>& items, int selected)
{
    Updating updating;
    if (view.kind == UiControlKind::ComboBox)
    {
        GtkComboBoxText* combo = GTK_COMBO_BOX_TEXT(view.inner);
        gtk_combo_box_text_remove_all(combo);
        for (const std::string& item : items)
            gtk_combo_box_text_append_text(combo, item.c_str());
        gtk_combo_box_set_active(GTK_COMBO_BOX(combo), selected);
        return;
    }
    GtkListBox* list = GTK_LIST_BOX(view.inner);
    GList* rows = gtk_container_get_children(GTK_CONTAINER(list));
    for (GList* row = rows; row; row = row->next)
        gtk_widget_destroy(GTK_WIDGET(row->data));
    g_list_free(rows);
    for (const std::string& item : items)
    {
        GtkWidget* label = gtk_label_new(item.c_str());
        gtk_label_set_xalign(GTK_LABEL(label), 0);
        gtk_widget_show(label);
        gtk_list_box_insert(list, label, -1);
    }
    GtkListBoxRow* row = selected >= 0 ? gtk_list_box_get_row_at_index(list, selected) : nullptr;
    if (row)
        gtk_list_box_select_row(list, row);
    else
        gtk_list_box_unselect_all(list);
}

void SetControlText(ControlView& view, const std::string& text)
{
    Updating updating;
    switch (view.kind)
    {
    case UiControlKind::Button:
    case UiControlKind::DefaultButton:
    case UiControlKind::CheckBox:
    case UiControlKind::RadioButton:
        gtk_button_set_label(GTK_BUTTON(view.inner), Mnemonic(text).c_str());
        break;
    case UiControlKind::GroupBox:
        gtk_frame_set_label(GTK_FRAME(view.inner), text.c_str());
        break;
    case UiControlKind::Static:
        gtk_label_set_text_with_mnemonic(GTK_LABEL(view.inner), Mnemonic(text).c_str());
        break;
    case UiControlKind::Edit:
        if (GTK_IS_TEXT_VIEW(view.inner))
            gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view.inner)), text.c_str(), -1);
        else
            gtk_entry_set_text(GTK_ENTRY(view.inner), text.c_str());
        break;
    default:
        break;
    }
}

// The widget of one control; inner is what holds its value.
GtkWidget* MakeControl(const UiBackendControl& c, GtkWidget*& inner, GSList*& radioGroup)
{
    const gpointer data = AsPointer(c.handle);
    const std::string text = c.text ? c.text : "";
    GtkWidget* widget = nullptr;
    switch (c.kind)
    {
    case UiControlKind::Button:
    case UiControlKind::DefaultButton:
        widget = gtk_button_new_with_mnemonic(Mnemonic(text).c_str());
        g_signal_connect(widget, "clicked", G_CALLBACK(OnClicked), data);
        break;
    case UiControlKind::CheckBox:
        widget = gtk_check_button_new_with_mnemonic(Mnemonic(text).c_str());
        g_signal_connect(widget, "toggled", G_CALLBACK(OnToggled), data);
        break;
    case UiControlKind::RadioButton:
        if (c.style & UI_CS_GROUP)
            radioGroup = nullptr;
        widget = gtk_radio_button_new_with_mnemonic(radioGroup, Mnemonic(text).c_str());
        radioGroup = gtk_radio_button_get_group(GTK_RADIO_BUTTON(widget));
        g_signal_connect(widget, "toggled", G_CALLBACK(OnToggled), data);
        break;
    case UiControlKind::GroupBox:
        widget = gtk_frame_new(text.c_str());
        break;
    case UiControlKind::Static:
        widget = gtk_label_new(nullptr);
        gtk_label_set_text_with_mnemonic(GTK_LABEL(widget), Mnemonic(text).c_str());
        gtk_label_set_line_wrap(GTK_LABEL(widget), TRUE);
        gtk_label_set_xalign(GTK_LABEL(widget), 0);
        gtk_label_set_yalign(GTK_LABEL(widget), 0);
        break;
    case UiControlKind::Edit:
        if (c.style & UI_CS_MULTILINE)
        {
            inner = gtk_text_view_new();
            gtk_text_view_set_editable(GTK_TEXT_VIEW(inner), !(c.style & UI_CS_READONLY));
            gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(inner), GTK_WRAP_WORD);
            gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(inner)), text.c_str(), -1);
            g_signal_connect(gtk_text_view_get_buffer(GTK_TEXT_VIEW(inner)), "changed",
                             G_CALLBACK(OnBufferChanged), data);
            widget = gtk_scrolled_window_new(nullptr, nullptr);
            gtk_container_add(GTK_CONTAINER(widget), inner);
            gtk_widget_show(inner);
            return widget;
        }
        widget = gtk_entry_new();
        gtk_entry_set_text(GTK_ENTRY(widget), text.c_str());
        gtk_editable_set_editable(GTK_EDITABLE(widget), !(c.style & UI_CS_READONLY));
        gtk_entry_set_visibility(GTK_ENTRY(widget), !(c.style & UI_CS_PASSWORD));
        g_signal_connect(widget, "changed", G_CALLBACK(OnEntryChanged), data);
        break;
    case UiControlKind::ListBox:
        inner = gtk_list_box_new();
        g_signal_connect(inner, "row-selected", G_CALLBACK(OnRowSelected), data);
        widget = gtk_scrolled_window_new(nullptr, nullptr);
        gtk_container_add(GTK_CONTAINER(widget), inner);
        gtk_widget_show(inner);
        return widget;
    case UiControlKind::ComboBox:
        widget = gtk_combo_box_text_new();
        g_signal_connect(widget, "changed", G_CALLBACK(OnComboChanged), data);
        break;
    case UiControlKind::Progress:
        widget = gtk_progress_bar_new();
        break;
    case UiControlKind::Separator:
        widget = gtk_separator_new(c.cx >= c.cy ? GTK_ORIENTATION_HORIZONTAL : GTK_ORIENTATION_VERTICAL);
        break;
    case UiControlKind::Icon:
        widget = gtk_drawing_area_new();
        break;
    }
    inner = widget;
    return widget;
}

struct DialogCopy
{
    UiBackendDialog dialog;
    std::string title, font;
    std::vector<UiBackendControl> controls;
    std::vector<std::string> texts;
};

void Create(const DialogCopy& copy)
{
    const UiBackendDialog& d = copy.dialog;
    DialogView view;
    view.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(view.window);
    gtk_window_set_title(window, copy.title.c_str());
    gtk_window_set_resizable(window, FALSE);
    gtk_window_set_decorated(window, !(d.style & UI_DS_NOTITLE));
    gtk_window_set_keep_above(window, (d.style & UI_DS_TOPMOST) != 0);
    gtk_window_move(window, d.x, d.y);
    auto parent = g_dialogs.find(d.parent);
    if (parent != g_dialogs.end())
        gtk_window_set_transient_for(window, GTK_WINDOW(parent->second.window));
    gtk_window_set_modal(window, d.modal);
    gtk_widget_set_sensitive(view.window, !(d.style & UI_DS_DISABLED));
    view.fixed = gtk_fixed_new();
    gtk_widget_set_size_request(view.fixed, d.cx, d.cy);
    gtk_container_add(GTK_CONTAINER(view.window), view.fixed);
    gtk_widget_show(view.fixed);
    g_signal_connect(view.window, "delete-event", G_CALLBACK(OnDelete), AsPointer(d.handle));
    g_signal_connect(view.window, "key-press-event", G_CALLBACK(OnKey), AsPointer(d.handle));
    gtk_widget_add_events(view.window, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK |
                                           GDK_BUTTON_RELEASE_MASK | GDK_LEAVE_NOTIFY_MASK);
    g_signal_connect(view.window, "motion-notify-event", G_CALLBACK(OnMotion), AsPointer(d.handle));
    g_signal_connect(view.window, "button-press-event", G_CALLBACK(OnButton), AsPointer(d.handle));
    g_signal_connect(view.window, "button-release-event", G_CALLBACK(OnButton), AsPointer(d.handle));
    g_signal_connect(view.window, "leave-notify-event", G_CALLBACK(OnLeave), AsPointer(d.handle));
    g_signal_connect(view.fixed, "draw", G_CALLBACK(OnDraw), AsPointer(d.handle));
    GSList* radioGroup = nullptr;
    for (const UiBackendControl& c : copy.controls)
    {
        ControlView control;
        control.kind = c.kind;
        control.dialog = d.handle;
        control.id = c.id;
        control.widget = MakeControl(c, control.inner, radioGroup);
        gtk_widget_set_size_request(control.widget, c.cx, c.cy);
        gtk_fixed_put(GTK_FIXED(view.fixed), control.widget, c.x, c.y);
        gtk_widget_set_sensitive(control.widget, !(c.style & UI_CS_DISABLED));
        if (!(c.style & UI_CS_HIDDEN))
            gtk_widget_show(control.widget);
        if (c.kind == UiControlKind::DefaultButton)
        {
            view.defaultId = c.id;
            gtk_widget_set_can_default(control.widget, TRUE);
            gtk_window_set_default(window, control.widget);
        }
        g_controls[c.handle] = control;
    }
    g_dialogs[d.handle] = view;
}

void StopTimerNow(UiWindow window, uintptr_t id)
{
    auto found = g_timers.find({window, id});
    if (found == g_timers.end())
        return;
    g_source_remove(found->second);
    g_timers.erase(found);
}

struct TimerData
{
    UiWindow window;
    uintptr_t id;
};

gboolean OnTimer(gpointer data)
{
    const TimerData* timer = static_cast<TimerData*>(data);
    g_host->timerDue(timer->window, timer->id);
    return G_SOURCE_CONTINUE;
}

// ---- The backend's operations, on the dialog threads ------------------------------------

void Metrics(const char* face, uint32_t points, int32_t* width, int32_t* height)
{
    const UiFontSpec spec = SpecOf(face ? face : "", points);
    auto size = Ask<std::pair<int32_t, int32_t>>(
        [&]
        {
            int32_t cx = 0, cy = 0;
            Measure(spec, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", &cx, &cy);
            // The average of the 52 letters, rounded as the system does.
            return std::make_pair((cx / 26 + 1) / 2, cy);
        });
    *width = size.first;
    *height = size.second;
}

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

void Screen(int32_t* width, int32_t* height)
{
    auto size = Ask<std::pair<int32_t, int32_t>>(
        []
        {
            GdkRectangle area{0, 0, 1024, 768};
            GdkDisplay* display = gdk_display_get_default();
            GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
            if (!monitor && display)
                monitor = gdk_display_get_monitor(display, 0);
            if (monitor)
                gdk_monitor_get_geometry(monitor, &area);
            return std::make_pair(int32_t(area.width), int32_t(area.height));
        });
    *width = size.first;
    *height = size.second;
}

bool CreateDialog(const UiBackendDialog* dialog)
{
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
    for (size_t i = 0; i < copy->controls.size(); ++i)
        copy->controls[i].text = copy->texts[i].c_str();
    Queue([copy] { Create(*copy); });
    return true;
}

void DestroyDialog(UiWindow dialog)
{
    Queue(
        [dialog]
        {
            auto found = g_dialogs.find(dialog);
            if (found == g_dialogs.end())
                return;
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
                if (control->second.font)
                    g_object_unref(control->second.font);
                control = g_controls.erase(control);
            }
            gtk_widget_destroy(found->second.window);
            for (GdkPixbuf* icon : {found->second.smallIcon, found->second.bigIcon})
                if (icon)
                    g_object_unref(icon);
            g_dialogs.erase(found);
        });
}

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

GtkWidget* WidgetOf(UiWindow window)
{
    auto dialog = g_dialogs.find(window);
    if (dialog != g_dialogs.end())
        return dialog->second.window;
    auto control = g_controls.find(window);
    return control != g_controls.end() ? control->second.widget : nullptr;
}

void SetVisible(UiWindow window, bool visible)
{
    Queue(
        [window, visible]
        {
            if (GtkWidget* widget = WidgetOf(window))
                gtk_widget_set_visible(widget, visible);
        });
}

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
            if (control == g_controls.end() || !GTK_IS_TOGGLE_BUTTON(control->second.inner))
                return;
            Updating updating;
            gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(control->second.inner), state == BST_CHECKED);
        });
}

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
            const double fraction = high > low ? double(position - low) / double(high - low) : 0.0;
            gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(control->second.inner), fraction);
        });
}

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
            gtk_entry_set_visibility(entry, character == 0);
        });
}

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

void StartTimer(UiWindow window, uintptr_t id, uint32_t interval)
{
    Queue(
        [=]
        {
            StopTimerNow(window, id);
            g_timers[{window, id}] =
                g_timeout_add_full(G_PRIORITY_DEFAULT, interval, OnTimer, new TimerData{window, id},
                                   [](gpointer data) { delete static_cast<TimerData*>(data); });
        });
}

void StopTimer(UiWindow window, uintptr_t id)
{
    Queue([=] { StopTimerNow(window, id); });
}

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
            if (view.font)
            {
                gtk_style_context_remove_provider(style, GTK_STYLE_PROVIDER(view.font));
                g_object_unref(view.font);
            }
            std::string css = "* {";
            if (spec.face[0])
                css += " font-family: \"" + std::string(spec.face) + "\";";
            if (spec.height != 0)
                css += " font-size: " + std::to_string(spec.height < 0 ? -spec.height : spec.height) + "px;";
            if (spec.weight > 0)
                css += " font-weight: " + std::to_string(spec.weight) + ";";
            css += " }";
            view.font = gtk_css_provider_new();
            gtk_css_provider_load_from_data(view.font, css.c_str(), -1, nullptr);
            gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(view.font),
                                           GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        });
}

void Paint(UiWindow window, const UiBackendPaintOp* ops, size_t count)
{
    std::vector<PaintCopy> copies;
    for (size_t i = 0; i < count; ++i)
    {
        const UiBackendPaintOp& op = ops[i];
        PaintCopy copy{
            op.kind,   op.rect, op.colour, op.font ? *op.font : UiFontSpec{}, op.text ? op.text : "",
            op.iconId, {}};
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
            if (!surface)
                return;
            const char* name = cursor == UI_CURSOR_HAND   ? "pointer"
                               : cursor == UI_CURSOR_WAIT ? "wait"
                                                          : "default";
            GdkCursor* shape = gdk_cursor_new_from_name(gdk_window_get_display(surface), name);
            gdk_window_set_cursor(surface, shape);
            if (shape)
                g_object_unref(shape);
        });
}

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
                        const uint32_t p = copy[size_t(y) * size_t(size) + size_t(x)];
                        guchar* out = data + y * stride + x * 4;
                        out[0] = guchar(p >> 16);
                        out[1] = guchar(p >> 8);
                        out[2] = guchar(p);
                        out[3] = guchar(p >> 24);
                    }
            }
            GList* icons = nullptr;
            for (GdkPixbuf* icon : {view.smallIcon, view.bigIcon})
                if (icon)
                    icons = g_list_append(icons, icon);
            gtk_window_set_icon_list(GTK_WINDOW(view.window), icons);
            g_list_free(icons);
        });
}

struct BoxData
{
    uintptr_t token;
    uint32_t type;
};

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
    g_host->messageBoxAnswered(box_data->token, code);
    gtk_widget_destroy(GTK_WIDGET(box));
}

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
            auto owner = g_dialogs.find(parent);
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
            const uint32_t buttons = type & 0x0F;
            const auto& set = sets[buttons < 6 ? buttons : 0];
            for (const auto& [label, code] : set)
                gtk_dialog_add_button(GTK_DIALOG(box), label, code);
            gtk_dialog_set_default_response(GTK_DIALOG(box), set.front().second);
            if (buttons == MB_YESNO || buttons == MB_ABORTRETRYIGNORE)
                gtk_window_set_deletable(GTK_WINDOW(box), FALSE);
            g_signal_connect_data(
                box, "response", G_CALLBACK(OnBoxResponse),
                new BoxData{token, buttons < 6 ? type : (type & ~0x0Fu)},
                [](gpointer data, GClosure*) { delete static_cast<BoxData*>(data); }, GConnectFlags(0));
            gtk_widget_show(box);
        });
    return true;
}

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
                        .messageBox = MessageBox};

} // namespace

// Starts the GTK thread; false when GTK cannot open the display.  Called
// once, by the platform layer.
extern "C" __attribute__((visibility("default"))) bool UiBackendOpen(const UiBackendHost* host,
                                                                     UiBackend* backend)
{
    if (!host || !backend || host->version != UI_BACKEND_VERSION)
        return false;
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
            const bool ok = gtk_init_check(nullptr, nullptr);
            started.set_value(ok);
            if (ok)
                gtk_main();
        });
    if (!result.get())
    {
        loop->join();
        return false;
    }
    std::atexit(
        []
        {
            if (std::this_thread::get_id() == loop->get_id())
                return;
            Queue([] { gtk_main_quit(); });
            loop->join();
        });
    *backend = kGtk;
    return true;
}
