/*
 * Runs the base certificate dialog on a drop-down list by translating its list messages, and keeps
 * the card picture in step with the current item. A selection change arrives as CBN_SELCHANGE or
 * through SetCurSel, and both end in OnSelChange, which reloads texts and picture. LoadPicture
 * leaves in m_invalid the area covering the old and the new picture, and OnPaint draws what
 * m_picture then holds.
 */
#include "dialogs/CDlgSelectCertEx.h"

#include "der/x509/CCertificate.h"

#include <algorithm>

namespace
{

constexpr uint32_t kSelectExTextHeading = 1013;
constexpr uint32_t kSelectExTextPrompt = 1539;

bool IsEmptyRect(const UiRect& rect)
{
    return rect.right <= rect.left || rect.bottom <= rect.top;
}

} // namespace

CDlgSelectCertEx::CDlgSelectCertEx(uint32_t autoCancel, UiWindow parent) : CDlgSelectCert(autoCancel, parent)
{
    m_resourceId = DLG_SELECT_CERT_EX_TEMPLATE;
    m_name = "SelectCertEx";
}

uint32_t CDlgSelectCertEx::ListMessage(uint32_t listBoxMessage) const
{
    // A message without a case goes out unchanged, so a further list box message needs its own
    // case here.
    switch (listBoxMessage)
    {
    case LB_ADDSTRING:
        return CB_ADDSTRING;
    case LB_DELETESTRING:
        return CB_DELETESTRING;
    case LB_GETCOUNT:
        return CB_GETCOUNT;
    case LB_GETCURSEL:
        return CB_GETCURSEL;
    case LB_SETCURSEL:
        return CB_SETCURSEL;
    case LB_GETITEMDATA:
        return CB_GETITEMDATA;
    case LB_SETITEMDATA:
        return CB_SETITEMDATA;
    default:
        return listBoxMessage;
    }
}

intptr_t CDlgSelectCertEx::OnCommand(uintptr_t wParam, intptr_t lParam)
{
    if (UI_HIWORD(wParam) == CBN_SELCHANGE)
    {
        OnSelChange();
        return 1;
    }
    return CDlgSelectCert::OnCommand(wParam, lParam);
}

intptr_t CDlgSelectCertEx::OnInitDialog()
{
    const intptr_t result = CDlgSelectCert::OnInitDialog();
    UpdatePicture();
    SetItemTextId(DLG_SELECT_CERT_HEADING, kSelectExTextHeading);
    DlgDeriveFont(GetItem(DLG_SELECT_CERT_HEADING), 0, true, nullptr);
    SetItemTextId(DLG_SELECT_CERT_TEXT, kSelectExTextPrompt);
    return result;
}

void CDlgSelectCertEx::OnPaint()
{
    if (!UiBeginPaint(m_window))
        return;
    m_picture.Paint(m_window);
    UiEndPaint(m_window);
}

void CDlgSelectCertEx::SetCurSel(int index)
{
    CDlgSelectCert::SetCurSel(index);
    // Setting the selection by message brings no CBN_SELCHANGE, so the picture is updated here.
    OnSelChange();
}

CCertificate* CDlgSelectCertEx::GetSelected()
{
    const int current = GetCurSel();
    return current >= 0 ? GetItemCertificate(current) : nullptr;
}

void CDlgSelectCertEx::OnSelChange()
{
    // With nothing selected LoadPicture does not run and m_invalid keeps the earlier area, which
    // still causes the repaint that removes the cleared texts.
    UpdatePicture();
    if (!IsEmptyRect(m_invalid))
        UiInvalidate(m_window);
}

void CDlgSelectCertEx::UpdatePicture()
{
    m_picture.ClearTexts();
    CCertificate* selected = GetSelected();
    const uint8_t* der = nullptr;
    uint64_t length = 0;
    if (selected && selected->GetEncoding(&der, &length) && m_picture.SetTexts(der, length))
        LoadPicture(selected);
}

void CDlgSelectCertEx::LoadPicture(CCertificate* certificate)
{
    // Taken before Load and PlacePicture change the rectangle.
    const UiRect old = m_picture.HasPicture() ? m_picture.Rect() : UiRect{};
    const uint8_t* der = nullptr;
    uint64_t length = 0;
    if (!certificate->GetEncoding(&der, &length))
        return;
    m_picture.Load(der, length);
    PlacePicture();
    const UiRect& now = m_picture.Rect();
    // An empty side is left out, as its zero corner would stretch the union to the origin.
    // Otherwise {10,100,110,160} and {20,100,140,150} give {10,100,140,160}.
    if (IsEmptyRect(old))
        m_invalid = now;
    else if (IsEmptyRect(now))
        m_invalid = old;
    else
        m_invalid = {std::min(old.left, now.left), std::min(old.top, now.top), std::max(old.right, now.right),
                     std::max(old.bottom, now.bottom)};
    UiInvalidate(m_window);
}

void CDlgSelectCertEx::PlacePicture()
{
    UiRect client{};
    UiGetClientRect(m_window, &client);
    m_picture.Place(client.right - client.left, DLG_SELECT_CERT_PICTURE_TOP);
}
