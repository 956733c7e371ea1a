/*
 * Shows a modal message box that lays out and paints its own text and can hold one clickable web
 * link. SetText stores what to show and has to run before DoModal, because OnInitDialog picks
 * buttons and icon from it and then calls Layout. Layout creates the font, wraps the text, resizes
 * the window and sets the link rectangle, which painting and mouse handling then share. Mouse
 * moves keep m_hover current, and a click goes by that flag without testing the point again.
 */
#include "dialogs/CDlgInfoLink.h"

#include "dialogs/DialogSettingRows.h"
#include "dialogs/MessageBox.h"
#include "foundation/config/CConfig.h"
#include "foundation/config/CSettingsReader.h"
#include "foundation/trace/Trace.h"
#include "platform/Process.h"

#include <algorithm>

namespace
{

// Button texts.
constexpr uint32_t kTextOk = 1100;
constexpr uint32_t kTextYes = 1107;
constexpr uint32_t kTextNo = 1108;
// The colour of the message text.
constexpr uint32_t kTextColour = 0x000000;

// The second hex digit of the type picks the icon: 0x24 & 0xF0 is 0x20, the question icon. A type
// without an icon, or with one not listed, gets the asterisk, so m_icon is set for every type.
uint32_t IconOfType(uint32_t type)
{
    switch (type & 0xF0)
    {
    case MB_ICONHAND:
        return UI_ICON_HAND;
    case MB_ICONQUESTION:
        return UI_ICON_QUESTION;
    case MB_ICONEXCLAMATION:
        return UI_ICON_EXCLAMATION;
    default:
        return UI_ICON_ASTERISK;
    }
}

// The dialog's rectangle of a control in client pixels.
bool ClientRectOf(UiWindow dialog, UiWindow control, UiRect& rect)
{
    UiRect outer{};
    if (!UiGetWindowRect(dialog, &outer) || !UiGetWindowRect(control, &rect))
        return false;
    // The window's own corner serves as the origin: a control from 130 to 230 in a window that
    // starts at 100 becomes 30 to 130.
    rect = {rect.left - outer.left, rect.top - outer.top, rect.right - outer.left, rect.bottom - outer.top};
    return true;
}

} // namespace

CDlgInfoLink::CDlgInfoLink(UiWindow parent, uint32_t linkColour, uint32_t handCursor)
    : CDlg(DLG_INFO_LINK_TEMPLATE, nullptr, parent), m_linkColour(linkColour), m_handCursor(handCursor)
{
}

CDlgInfoLink::~CDlgInfoLink()
{
    if (m_font)
        UiDeleteFont(m_font);
}

bool CDlgInfoLink::IsQuestion() const
{
    // The question icon asks; so do the yes/no buttons with any other icon,
    // which would otherwise leave a question with an OK button only.
    const uint32_t buttons = m_type & 0x0F;
    return (m_type & 0xF0) == MB_ICONQUESTION || buttons == MB_YESNO || buttons == MB_YESNOCANCEL;
}

intptr_t CDlgInfoLink::OnCommand(uintptr_t wParam, intptr_t lParam)
{
    // Ids other than these three count as shown, so a cancel still reaches the base and can end
    // the box. For a hidden button, the 1 below reports the command as handled and the box stays
    // open.
    const bool shown = wParam == IDOK                        ? !IsQuestion()
                       : (wParam == IDYES || wParam == IDNO) ? IsQuestion()
                                                             : true;
    if (!shown)
        return 1;
    return CDlg::OnCommand(wParam, lParam);
}

intptr_t CDlgInfoLink::OnInitDialog()
{
    const intptr_t result = CDlg::OnInitDialog();
    if (!m_window)
        return result;
    SetIcons();
    UiSetWindowText(m_window, m_caption.c_str());
    // The static serves only as a ruler for Layout. Left visible, it could cover the text that
    // OnPaint draws in the same place.
    UiShowWindow(GetItem(DLG_INFO_LINK_TEXT_AREA), SW_HIDE);
    const bool question = IsQuestion();
    UiShowWindow(GetItem(IDOK), question ? SW_HIDE : SW_SHOW);
    UiShowWindow(GetItem(IDYES), question ? SW_SHOW : SW_HIDE);
    UiShowWindow(GetItem(IDNO), question ? SW_SHOW : SW_HIDE);
    if (question)
    {
        SetItemTextId(IDYES, kTextYes);
        SetItemTextId(IDNO, kTextNo);
    }
    else
        SetItemTextId(IDOK, kTextOk);
    m_icon = IconOfType(m_type);
    Layout();
    return result;
}

void CDlgInfoLink::OnPaint()
{
    if (!UiBeginPaint(m_window))
        return;
    UiPaintIcon(m_window, DLG_INFO_LINK_ICON_POSITION, DLG_INFO_LINK_ICON_POSITION, DLG_INFO_LINK_ICON_SIZE,
                m_icon);
    for (size_t i = 0; i < m_layout.lines.size(); ++i)
    {
        const std::string line(m_layout.Line(m_text, i));
        UiPaintText(m_window, m_textLeft, m_textTop + int32_t(i) * m_layout.lineHeight, line.c_str(), m_font,
                    kTextColour);
    }
    // The link is painted after the lines, so that its colour wins where they have drawn the same
    // characters.
    if (m_layout.linkLength)
    {
        const std::string link = m_text.substr(m_layout.linkOffset, m_layout.linkLength);
        UiPaintText(m_window, m_linkRect.left, m_linkRect.top, link.c_str(), m_font, m_linkColour);
    }
    UiEndPaint(m_window);
}

intptr_t CDlgInfoLink::OnSetCursor(UiWindow, uint32_t, uint32_t)
{
    // A result of 1 says that the cursor is set; without it, default handling could put the arrow
    // back over the link.
    ShowCursor(m_hover);
    return m_hover ? 1 : 0;
}

void CDlgInfoLink::OnMouseMove(uintptr_t, DlgPoint point)
{
    // The backends report the mouse leaving the window without being asked;
    // the flag keeps that the box is waiting for it.
    m_tracking = true;
    const bool hover = IsInLink(point);
    if (hover != m_hover)
    {
        // The cursor follows at once, not only at the next move.
        m_hover = hover;
        ShowCursor(hover);
    }
}

intptr_t CDlgInfoLink::OnMouseLeave(uintptr_t, intptr_t)
{
    // Once the pointer is outside, no further move clears the hover state. Left set, it would let
    // a later press count as a click on the link.
    m_tracking = false;
    if (m_hover)
    {
        m_hover = false;
        ShowCursor(false);
    }
    return 0;
}

void CDlgInfoLink::OnLButtonDown(uintptr_t, DlgPoint)
{
    if (m_hover && !m_link.empty())
        OpenLink();
}

// Null caption or text counts as empty. The window is not touched, and m_layout keeps offsets into
// m_text, so a text set after Layout needs another Layout before the next paint.
bool CDlgInfoLink::SetText(const char* caption, const char* text, uint32_t type)
{
    m_caption = caption ? caption : "";
    m_text = text ? text : "";
    m_type = type;
    m_linkStart = 0;
    m_link = InfoLinkFind(m_text, &m_linkStart);
    return true;
}

void CDlgInfoLink::Resize(int32_t textHeight, int32_t textWidth)
{
    const UiWindow area = GetItem(DLG_INFO_LINK_TEXT_AREA);
    UiRect text{}, outer{};
    if (!ClientRectOf(m_window, area, text) || !UiGetWindowRect(m_window, &outer))
        return;
    // Text of 300 by 64 in an area of 200 by 40 gives dx 100 and dy 24: the window moves 50 left
    // and 12 up and grows by 100 and 24. Smaller text makes both negative and shrinks it. A left
    // or top edge below 0 is held at 0, so a large box then loses its centre.
    const int32_t dx = textWidth - (text.right - text.left);
    const int32_t dy = textHeight - (text.bottom - text.top);
    // The box keeps its centre where it was placed.
    UiMoveWindow(m_window, std::max(0, outer.left - dx / 2), std::max(0, outer.top - dy / 2),
                 std::max(0, outer.right - outer.left + dx), std::max(0, outer.bottom - outer.top + dy));
    // The static takes the text's size too, so a second call with the same size finds no
    // difference and moves nothing.
    UiMoveWindow(area, text.left, text.top, std::max(0, textWidth), std::max(0, textHeight));
    // Button positions are read after the window has moved, relative to its new corner, so the
    // shift is added to their place within the window only.
    for (uint32_t id : {uint32_t(IDOK), uint32_t(IDYES), uint32_t(IDNO)})
    {
        const UiWindow button = GetItem(id);
        UiRect r{};
        if (ClientRectOf(m_window, button, r))
            UiMoveWindow(button, r.left + dx / 2, r.top + dy, r.right - r.left, r.bottom - r.top);
    }
}

void CDlgInfoLink::SetLinkRect(const UiRect& rect)
{
    m_linkRect = rect;
}

bool CDlgInfoLink::IsInLink(DlgPoint point)
{
    const UiRect& r = m_linkRect;
    // Because the edges count as inside, the all-zero rectangle of a box without a link would hold
    // the point 0,0 if emptiness were not tested first.
    return r.left < r.right && r.top < r.bottom && point.x >= r.left && point.x <= r.right &&
           point.y >= r.top && point.y <= r.bottom;
}

bool CDlgInfoLink::IsLinkChar(char c)
{
    return InfoLinkIsLinkChar(c);
}

void CDlgInfoLink::Layout()
{
    UiRect area{};
    if (!ClientRectOf(m_window, GetItem(DLG_INFO_LINK_TEXT_AREA), area))
        return;
    // Resize keeps the area's corner within the window, so these positions stay valid after the
    // box has changed size.
    m_textLeft = area.left;
    m_textTop = area.top;

    // The text font: a copy of the dialog's, owned by the box.
    if (m_font)
        UiDeleteFont(m_font);
    // If the dialog has no font or its description cannot be read, the font is made from an empty
    // spec. It has to exist before the wrapping below, since Measure uses m_font.
    UiFontSpec spec{};
    const UiFont dialogFont = static_cast<UiFont>(UiSendMessage(m_window, WM_GETFONT, 0, 0));
    if (!dialogFont || !UiGetFontSpec(dialogFont, &spec))
        spec = UiFontSpec{};
    m_font = UiCreateFont(&spec);

    m_layout = InfoLinkWrap(
        m_text, area.right - area.left, [this](std::string_view text) { return Measure(text); }, m_linkStart,
        m_link.size());
    // An empty text still takes one line: with a line height of 16 it gets 16 pixels, and three
    // lines get 48.
    const int32_t lines = std::max<int32_t>(1, int32_t(m_layout.lines.size()));
    Resize(m_layout.lineHeight * lines, m_layout.textWidth);

    // Cleared first, so that a new layout without a link does not keep the old clickable area.
    m_linkRect = UiRect{};
    if (m_layout.linkLength)
    {
        const InfoLinkSize size =
            Measure(std::string_view(m_text).substr(m_layout.linkOffset, m_layout.linkLength));
        // The layout counts from the text's corner, the mouse from the window's: linkX 40 with
        // m_textLeft 60 puts the link's left edge at 100.
        const int32_t left = m_textLeft + m_layout.linkX, top = m_textTop + m_layout.linkY;
        SetLinkRect(UiRect{left, top, left + size.cx, top + size.cy});
    }
}

std::string CDlgInfoLink::ClickUrl() const
{
    // The configuration is opened at each call, so the language is the one set at the click. It is
    // declared before the reader that points to it and so outlives it.
    CConfig config;
    const CSettingsReader settings(config.OpenLocalGlobal(0) == CKR_OK ? &config : nullptr);
    return InfoLinkUrl(m_link, settings.Text(dialog_settings::kLanguageCurrent), m_text);
}

InfoLinkSize CDlgInfoLink::Measure(std::string_view text) const
{
    // Should measuring write nothing, the size stays 0 by 0; a link of that size gets an empty
    // rectangle and cannot be clicked.
    InfoLinkSize size{0, 0};
    UiMeasureTextInFont(m_window, m_font, std::string(text).c_str(), &size.cx, &size.cy);
    return size;
}

void CDlgInfoLink::ShowCursor(bool hand)
{
    // The arrow replaces only the hand, so another cursor that is showing at the time is left
    // alone.
    if (hand)
        UiSetCursor(m_window, m_handCursor);
    else if (UiGetCursor(m_window) == m_handCursor)
        UiSetCursor(m_window, UI_CURSOR_ARROW);
}

void CDlgInfoLink::OpenLink()
{
    // A message text can carry outside data: the shell opens web pages only,
    // and never for the system account.
    if (DlgRunsAsSystemAccount())
    {
        TraceWrite("DlgInfoLink - Link not opened for the system account");
        return;
    }
    // The address is tested as it was found in the text, before ClickUrl builds the one to open
    // from it.
    if (!InfoLinkIsWebAddress(m_link))
    {
        TraceWrite("DlgInfoLink - Link '%s' is not a web address, not opened", m_link.c_str());
        return;
    }
    const std::string url = ClickUrl();
    TraceWrite("DlgInfoLink - Open '%s'", url.c_str());
    if (ProcessShellExecute("open", url.c_str(), {}, false) < 0)
        TraceWrite("DlgInfoLink - Failed to open '%s'", url.c_str());
}

intptr_t DlgInfoLinkBox(UiWindow parent, const char* text, const char* caption, uint32_t type)
{
    CDlgInfoLink box(parent);
    box.SetText(caption, text, type);
    return box.DoModal();
}
