// The system's own message box: it wraps the text itself, sizes itself to
// it and turns a web address in the text into a link, which opens in the
// browser with the current language (and the message's number mark) as its
// query.  Only http and https addresses are opened, and nothing is opened
// for the system account.
#pragma once

#include "dialogs/CDlg.h"
#include "dialogs/InfoLinkText.h"

#include <cstdint>
#include <string>

// The box's template and its controls: OK, Yes, No, and the hidden static
// that marks where the text goes and how large it starts.
#define DLG_INFO_LINK_TEMPLATE 268u
#define DLG_INFO_LINK_TEXT_AREA 317u
// The link colour where the system has no hot-light colour (0x00BBGGRR).
#define DLG_INFO_LINK_COLOUR 0xFF0000u
// Where the icon goes, in client pixels, and its size.
#define DLG_INFO_LINK_ICON_POSITION 15
#define DLG_INFO_LINK_ICON_SIZE 32

class CDlgInfoLink : public CDlg
{
public:
    CDlgInfoLink(UiWindow parent, uint32_t linkColour = DLG_INFO_LINK_COLOUR,
                 uint32_t handCursor = UI_CURSOR_HAND);
    ~CDlgInfoLink() override;

    // A button the box does not show answers nothing (Enter reaching the
    // hidden OK of a question).
    intptr_t OnCommand(uintptr_t wParam, intptr_t lParam) override;
    intptr_t OnInitDialog() override;
    void OnPaint() override;
    intptr_t OnSetCursor(UiWindow window, uint32_t hitTest, uint32_t mouseMessage) override;
    void OnMouseMove(uintptr_t keyFlags, DlgPoint point) override;
    intptr_t OnMouseLeave(uintptr_t wParam, intptr_t lParam) override;
    void OnLButtonDown(uintptr_t keyFlags, DlgPoint point) override;

    // Keeps caption, text and type (MB_* flags) and finds the link; true.
    virtual bool SetText(const char* caption, const char* text, uint32_t type);
    // Grows or shrinks the window by the difference between the text's size
    // and the text area's; the buttons move down by the height difference
    // and right by half the width difference.
    virtual void Resize(int32_t textHeight, int32_t textWidth);
    virtual void SetLinkRect(const UiRect& rect);
    // A non-empty link rectangle holds the point, edges included.
    virtual bool IsInLink(DlgPoint point);
    virtual bool IsLinkChar(char c);
    // Wraps the text into the text area and sizes the box to it.
    virtual void Layout();

    // What the box holds (callers and tests read it after DoModal).
    const std::string& Link() const { return m_link; }
    const UiRect& LinkRect() const { return m_linkRect; }
    bool Hovering() const { return m_hover; }
    bool IsQuestion() const;
    uint32_t IconId() const { return m_icon; }
    const InfoLinkLayout& TextLayout() const { return m_layout; }
    const std::string& Text() const { return m_text; }
    int32_t TextLeft() const { return m_textLeft; }
    int32_t TextTop() const { return m_textTop; }
    // The address a click on the link opens.
    std::string ClickUrl() const;

private:
    InfoLinkSize Measure(std::string_view text) const;
    void ShowCursor(bool hand);
    void OpenLink();

    std::string m_caption;
    std::string m_text;
    uint32_t m_type = 0;

    std::string m_link;
    size_t m_linkStart = 0;
    UiRect m_linkRect{};
    uint32_t m_linkColour;
    uint32_t m_handCursor;
    bool m_hover = false;
    bool m_tracking = false;

    uint32_t m_icon = 0;
    UiFont m_font = 0;

    int32_t m_textLeft = 0;
    int32_t m_textTop = 0;
    InfoLinkLayout m_layout;
};

// Shows the box modally: the end code, -1 when it cannot be made.
intptr_t DlgInfoLinkBox(UiWindow parent, const char* text, const char* caption, uint32_t type);
