/*
 * Adds a card picture to the insert-card dialog when one loads for the certificate. The
 * constructor decides this by switching the template; OnInitDialog then sets the texts and places
 * the picture, and OnPaint draws it.
 */
#include "dialogs/CDlgInsertCardEx.h"

#include "der/x509/CCertificate.h"

namespace
{

constexpr uint32_t kInsertExTextHeading = 1004;
constexpr uint32_t kInsertExTextCertificate = 1523;

} // namespace

CDlgInsertCardEx::CDlgInsertCardEx(CK_SLOT_ID slot, const uint8_t* der, uint64_t length, UiWindow parent)
    : CDlgInsertCard(slot, der, length, parent)
{
    const uint8_t* encoding = nullptr;
    uint64_t size = 0;
    // The base constructor has already chosen a template, and this replaces it only when the
    // picture has loaded; otherwise that choice stands.
    if (m_certificate && m_certificate->GetEncoding(&encoding, &size) && m_picture.Load(encoding, size))
        m_resourceId = DLG_INSERT_CARD_EX_TEMPLATE;
}

intptr_t CDlgInsertCardEx::OnInitDialog()
{
    const intptr_t result = CDlgInsertCard::OnInitDialog();
    const uint8_t* der = nullptr;
    uint64_t length = 0;
    if (!m_picture.HasPicture() || !m_certificate || !m_certificate->GetEncoding(&der, &length))
        return result;
    m_picture.SetTexts(der, length);
    SetItemTextId(DLG_INSERT_CARD_HEADING, kInsertExTextHeading);
    DlgDeriveFont(GetItem(DLG_INSERT_CARD_HEADING), 0, true, nullptr);
    SetItemTextId(DLG_INSERT_CARD_TEXT, kInsertExTextCertificate);
    UiRect client{};
    UiGetClientRect(m_window, &client);
    // The width comes from the finished window, so placing has to wait until initialization.
    m_picture.Place(client.right - client.left, DLG_INSERT_CARD_PICTURE_TOP);
    return result;
}

void CDlgInsertCardEx::OnPaint()
{
    if (!m_picture.HasPicture() || !UiBeginPaint(m_window))
        return;
    m_picture.Paint(m_window);
    UiEndPaint(m_window);
}
