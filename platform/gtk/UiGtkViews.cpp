// The widgets of a GTK dialog: controls at their template rectangles, the
// signals that report what the person does, the painted list drawn below
// the controls, and the mouse.
#include "platform/gtk/UiGtkViews.h"

#include <cstdio>
#include <cstring>

namespace UiGtk
{

// The views live in one heap object, and the names below are plain references into it, so it has
// to be initialised before them. Create fills both view maps under window handles. GTK signals
// carry that same handle as their data pointer, and a handler that needs a view looks it up again,
// so no handler depends on the address of a map entry.
Views& g_views = *new Views; // never destroyed: the GTK thread outlives statics
std::map<UiWindow, DialogView>& g_dialogs = g_views.dialogs;
std::map<UiWindow, ControlView>& g_controls = g_views.controls;
std::map<std::pair<UiWindow, uintptr_t>, guint>& g_timers = g_views.timers;
// GTK emits its change signals for changes made by the program as well as by the person. The
// click, toggle, edit and selection handlers report nothing while this is non-zero.
int g_updating = 0;

namespace
{

// "&OK" -> "_OK", "&&" -> "&", '_' kept as itself.
std::string Mnemonic(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i)
    {
        // The increment consumes the character after the '&', so "A&&B" gives "A&B" and "Save &As"
        // gives "Save _As". An '&' at the very end has nothing to mark and is copied as it is. A
        // plain '_' is doubled because GTK would otherwise read it as the mnemonic mark.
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
    // g_object_get hands back a copy that must be freed. The desktop's font is the starting point,
    // and each field set in the spec overrides one part of it.
    gchar* name = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-font-name", &name, nullptr);
    PangoFontDescription* font = pango_font_description_from_string(name ? name : "Sans 10");
    g_free(name);
    if (spec.face[0])
        pango_font_description_set_family(font, spec.face);
    // The sign of the height is ignored: -16 and 16 both mean 16 pixels. An absolute size keeps it
    // in pixels, where the ordinary size call would take points.
    if (spec.height != 0)
        pango_font_description_set_absolute_size(font, double(spec.height < 0 ? -spec.height : spec.height) *
                                                           PANGO_SCALE);
    if (spec.weight > 0)
        pango_font_description_set_weight(font, PangoWeight(spec.weight));
    return font;
}

// Measure and OnDraw both build their text here, so a spec is turned into a font in the same way
// for both. The caller owns the layout and must unref it. The layout keeps its own copy of the
// description, so that can be freed at once.
PangoLayout* LayoutOf(PangoContext* context, const UiFontSpec& spec, const std::string& text)
{
    PangoLayout* layout = pango_layout_new(context);
    PangoFontDescription* font = FontOf(spec);
    pango_layout_set_font_description(layout, font);
    pango_font_description_free(font);
    pango_layout_set_text(layout, text.c_str(), -1);
    return layout;
}

// The command goes to the dialog that owns the control, with the control's id and BN_CLICKED
// packed together and the control's handle as the last argument. Create has stored the entry read
// here before it returns.
void OnClicked(GtkButton*, gpointer data)
{
    if (g_updating)
        return;
    const ControlView& view = g_controls[AsWindow(data)];
    g_host->post(view.dialog, WM_COMMAND, UI_MAKEWPARAM(view.id, BN_CLICKED), intptr_t(AsWindow(data)));
}

// Choosing another radio button of a group emits this twice, for the button that goes off and for
// the one that comes on, so the host hears of both.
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
    // The range 0 to -1 is the whole text, returned as a new string. It is freed straight after
    // the call, so the pointer is good only during it.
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
    // FALSE leaves out text marked invisible. The result is a new string to be freed, as in
    // OnEntryChanged.
    gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    g_host->textChanged(AsWindow(data), text);
    g_free(text);
}

void OnComboChanged(GtkComboBox* combo, gpointer data)
{
    if (!g_updating)
        g_host->selectionChanged(AsWindow(data), gtk_combo_box_get_active(combo));
}

// GTK passes a null row when the selection is cleared. That is reported as -1, the same value a
// combo box gives when nothing is active.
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

// Paints the pixels one to one at the rectangle's corner, with no scaling. The source rows are
// packed without padding, so op.pixels must hold at least width times height values, while the
// rows of the copy use the stride cairo asks for.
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
            // For the pixel 0x80FF4000 alpha is 128, so red becomes 255 * 128 / 255 = 128, green
            // 64 * 128 / 255 = 32 (rounded down) and blue stays 0, giving 0x80802000.
            auto channel = [&](int shift) { return ((p >> shift) & 0xFF) * a / 255; };
            const uint32_t premultiplied = (a << 24) | (channel(16) << 16) | (channel(8) << 8) | channel(0);
            std::memcpy(&data[size_t(y) * size_t(stride) + size_t(x) * 4], &premultiplied, 4);
        }
    // The surface borrows the vector's memory without copying it, so the vector must stay alive
    // and unmoved until the paint is done.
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
    // Operations are painted in list order, so later ones cover earlier ones. The save and restore
    // around each keep its colour or source from reaching the next.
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
            // The icon is loaded as a square sized by the rectangle's width; the height is not
            // used. A theme without the icon gives null, and then nothing is drawn. The loaded
            // icon is a reference that must be dropped.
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
    // Root coordinates are used because an event's own x and y are relative to the GDK window it
    // arrived on. With the window's origin at (300, 200), a pointer at (350, 240) becomes x 50 and
    // y 40, packed into one value. Without a GDK window the origin stays at 0, 0.
    int left = 0, top = 0;
    if (GdkWindow* window = gtk_widget_get_window(g_dialogs[dialog].window))
        gdk_window_get_origin(window, &left, &top);
    return intptr_t(UI_MAKEWPARAM(int(rootX) - left, int(rootY) - top));
}

// The cursor message is posted ahead of the mouse message, the order in which Windows sends them.
// Its last argument holds the hit-test code in the low word and the mouse message in the high
// word: for WM_MOUSEMOVE, 0x02000001.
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
    // GDK sends an additional double-press event besides the two ordinary presses. The type test
    // drops it, so a double click arrives as down, up, down, up. Buttons other than the first are
    // not reported.
    if (event->button == 1 && (event->type == GDK_BUTTON_PRESS || event->type == GDK_BUTTON_RELEASE))
        PostMouse(AsWindow(data), event->type == GDK_BUTTON_PRESS ? WM_LBUTTONDOWN : WM_LBUTTONUP,
                  event->x_root, event->y_root);
    return FALSE;
}

gboolean OnLeave(GtkWidget*, GdkEventCrossing* event, gpointer data)
{
    // GDK_NOTIFY_INFERIOR means the pointer went into a child window of the dialog, so it has not
    // really left.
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
    // This handler runs before the window passes the key to the focused widget, so returning TRUE
    // keeps the key from that widget. Escape therefore cancels even while the person is typing in
    // a field.
    const UiWindow dialog = AsWindow(data);
    if (event->keyval == GDK_KEY_Escape)
    {
        g_host->post(dialog, WM_COMMAND, UI_MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
        return TRUE;
    }
    if (event->keyval == GDK_KEY_Return || event->keyval == GDK_KEY_KP_Enter)
    {
        GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(window));
        // A focused button handles Enter itself, and a text view inserts a line break. Check boxes
        // and radio buttons count as buttons in this test too.
        if (focus && (GTK_IS_BUTTON(focus) || GTK_IS_TEXT_VIEW(focus)))
            return FALSE;
        // The command is posted by id, without activating the button's widget, so OnClicked does
        // not run and the control handle is 0.
        g_host->post(dialog, WM_COMMAND, UI_MAKEWPARAM(g_dialogs[dialog].defaultId, BN_CLICKED), 0);
        return TRUE;
    }
    return FALSE;
}

// The widget of one control; inner is what holds its value.
GtkWidget* MakeControl(const UiBackendControl& c, GtkWidget*& inner, GSList*& radioGroup)
{
    // The handle itself is the signal data. For a multi-line edit or a list box the returned
    // widget is a scroller and inner is its child; for the other kinds both are the same widget.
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
        // The group is carried from call to call by Create. Radio buttons A (group), B, C (group),
        // D become the sets A, B and C, D. The list is read again after each button because its
        // head changes as members join.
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
            // The text is set before the signal is connected, so the initial content is not
            // reported as an edit. The single-line entry below keeps the same order.
            gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(inner)), text.c_str(), -1);
            g_signal_connect(gtk_text_view_get_buffer(GTK_TEXT_VIEW(inner)), "changed",
                             G_CALLBACK(OnBufferChanged), data);
            widget = gtk_scrolled_window_new(nullptr, nullptr);
            gtk_container_add(GTK_CONTAINER(widget), inner);
            // Create shows only the outer widget, so the child has to be shown here or the
            // scroller would appear empty.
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
        // The longer side gives the direction; a square counts as horizontal.
        widget = gtk_separator_new(c.cx >= c.cy ? GTK_ORIENTATION_HORIZONTAL : GTK_ORIENTATION_VERTICAL);
        break;
    case UiControlKind::Icon:
        widget = gtk_drawing_area_new();
        break;
    }
    inner = widget;
    return widget;
}

} // namespace

UiFontSpec SpecOf(const std::string& face, uint32_t points)
{
    UiFontSpec spec{};
    std::snprintf(spec.face, sizeof spec.face, "%s", face.c_str());
    // Converts points to pixels at 96 dpi, adding 36, half the divisor, to round to nearest: 11
    // points give (1056 + 36) / 72 = 15, stored as -15. Zero points stay 0, which FontOf reads as
    // the desktop's size.
    spec.height = points ? -int32_t((points * 96 + 36) / 72) : 0;
    return spec;
}

void Measure(const UiFontSpec& spec, const std::string& text, int32_t* cx, int32_t* cy)
{
    // The context comes from the default font map and not from a widget, so text can be measured
    // before any window exists. No width is set on the layout, so lines break only where the text
    // itself breaks them.
    PangoContext* context = pango_font_map_create_context(pango_cairo_font_map_get_default());
    PangoLayout* layout = LayoutOf(context, spec, text);
    int width = 0, height = 0;
    pango_layout_get_pixel_size(layout, &width, &height);
    g_object_unref(layout);
    g_object_unref(context);
    *cx = width;
    *cy = height;
}

void SetListItems(ControlView& view, const std::vector<std::string>& items, int selected)
{
    // Held until the function returns, since emptying, filling and selecting all can emit
    // selection signals.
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
    // This list is a separate copy of the children, so rows can be destroyed while walking it.
    // Only the list's own nodes are freed afterwards.
    GList* rows = gtk_container_get_children(GTK_CONTAINER(list));
    for (GList* row = rows; row; row = row->next)
        gtk_widget_destroy(GTK_WIDGET(row->data));
    g_list_free(rows);
    for (const std::string& item : items)
    {
        GtkWidget* label = gtk_label_new(item.c_str());
        gtk_label_set_xalign(GTK_LABEL(label), 0);
        gtk_widget_show(label);
        // The list box wraps each label in a row of its own, so row indexes match item indexes.
        // Position -1 appends.
        gtk_list_box_insert(list, label, -1);
    }
    // A negative or too large index finds no row and leaves the list with nothing selected.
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
        // The button was created with a mnemonic label and still parses underscores, so new text
        // needs the same conversion as in MakeControl. A frame's label has no such parsing and
        // takes the text unchanged.
        gtk_button_set_label(GTK_BUTTON(view.inner), Mnemonic(text).c_str());
        break;
    case UiControlKind::GroupBox:
        gtk_frame_set_label(GTK_FRAME(view.inner), text.c_str());
        break;
    case UiControlKind::Static:
        gtk_label_set_text_with_mnemonic(GTK_LABEL(view.inner), Mnemonic(text).c_str());
        break;
    case UiControlKind::Edit:
        // Both forms of edit share one kind, so the widget's own type tells which call applies.
        if (GTK_IS_TEXT_VIEW(view.inner))
            gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view.inner)), text.c_str(), -1);
        else
            gtk_entry_set_text(GTK_ENTRY(view.inner), text.c_str());
        break;
    default:
        break;
    }
}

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
    // The dialog stays above its parent when that is a known dialog. Otherwise it is attached to
    // g_wall, if there is one, and kept above whatever the style asked for a few lines earlier.
    auto parent = g_dialogs.find(d.parent);
    if (parent != g_dialogs.end())
        gtk_window_set_transient_for(window, GTK_WINDOW(parent->second.window));
    else if (g_wall)
    {
        gtk_window_set_transient_for(window, GTK_WINDOW(g_wall));
        gtk_window_set_keep_above(window, TRUE);
    }
    gtk_window_set_modal(window, d.modal);
    gtk_widget_set_sensitive(view.window, !(d.style & UI_DS_DISABLED));
    view.fixed = gtk_fixed_new();
    // The window cannot be resized by the person, so it takes its size from this request, which
    // makes d.cx by d.cy the area for the controls.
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
    // Connected to the fixed container and not the window, so the painted list lies beneath that
    // container's children.
    g_signal_connect(view.fixed, "draw", G_CALLBACK(OnDraw), AsPointer(d.handle));
    // Starts empty for each dialog, so radio buttons never join a group from another one.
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
            // GTK requires a widget to be able to be the default before it is made so. If several
            // controls are default buttons, the last one wins, both here and in defaultId.
            gtk_widget_set_can_default(control.widget, TRUE);
            gtk_window_set_default(window, control.widget);
        }
        g_controls[c.handle] = control;
    }
    // Stored after the loop because the map takes a copy, which must already include defaultId.
    // The window itself has not been shown at this point, only its contents.
    g_dialogs[d.handle] = view;
}

} // namespace UiGtk
