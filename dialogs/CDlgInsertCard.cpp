/*
 * Waits for a smart card by polling from one-shot timers and ends with IDOK once CardPresent finds
 * it. m_slot is both the request and the answer: it starts as the slot asked for, the searches may
 * change it, and GetSlot hands it out afterwards. The dialog owns the certificate it decodes,
 * which decides the template, the test for the card and whether there is anything to view.
 */
#include "dialogs/CDlgInsertCard.h"

#include "client/CWrapperPkcs11.h"
#include "client/CertificateLookup.h"
#include "client/SlotHelpers.h"
#include "der/x509/CCertificate.h"
#include "der/x509/CertificateQueries.h"
#include "dialogs/DlgLowFolder.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/trace/Trace.h"
#include "platform/Process.h"

namespace
{

constexpr uint32_t kInsertTextTitle = 1004;
constexpr uint32_t kInsertTextCancel = 1101;
constexpr uint32_t kInsertTextHelp = 1102;
constexpr uint32_t kInsertTextView = 1103;
constexpr uint32_t kInsertTextPrompt = 1683;
constexpr size_t kInsertNameSize = 256;
constexpr size_t kInsertFolderSize = 250;

} // namespace

bool DlgIsAnySlot(CK_SLOT_ID slot)
{
    return slot == 0 || slot == kDlgAnySlot || slot == 0xFFFFFFFFu;
}

CDlgInsertCard::CDlgInsertCard(CK_SLOT_ID slot, const uint8_t* der, uint64_t length, UiWindow parent)
    : CDlg(DLG_INSERT_CARD_TEMPLATE, "InsertCard", parent), m_slot(slot)
{
    if (der && length)
        m_certificate = CertificateCreate(der, length);
    // The template has to be settled here, before the window is made from it.
    if (!m_certificate)
        m_resourceId = DLG_INSERT_CARD_ANY_TEMPLATE;
}

CDlgInsertCard::~CDlgInsertCard()
{
    CertificateFree(m_certificate);
}

intptr_t CDlgInsertCard::OnCommand(uintptr_t wParam, intptr_t lParam)
{
    if (wParam == DLG_INSERT_CARD_VIEW)
        ViewCertificate();
    return CDlg::OnCommand(wParam, lParam);
}

intptr_t CDlgInsertCard::OnInitDialog()
{
    const intptr_t result = CDlg::OnInitDialog();
    SetTitle(kInsertTextTitle);
    SetItemTextId(IDCANCEL, kInsertTextCancel);
    SetItemTextId(IDHELP, kInsertTextHelp);
    SetItemTextId(DLG_INSERT_CARD_VIEW, kInsertTextView);
    SetItemTextId(DLG_INSERT_CARD_PROMPT, kInsertTextPrompt);
    if (m_certificate)
    {
        char name[kInsertNameSize] = {};
        CertificateGetName(m_certificate, name, sizeof name);
        SetItemText(DLG_INSERT_CARD_NAME, name);
    }
    SetTimer(DLG_INSERT_CARD_FIRST_POLL, DLG_INSERT_CARD_FIRST_POLL);
    return result;
}

bool CDlgInsertCard::CardPresent()
{
    const uint8_t* der = nullptr;
    uint64_t length = 0;
    // With a wanted certificate the key pair search alone decides, so a card that lacks it does
    // not end the wait.
    if (m_certificate && m_certificate->GetEncoding(&der, &length))
        return HelperPkcs11HasKeyPair(&m_slot, der, length);
    if (!DlgIsAnySlot(m_slot))
    {
        CK_SLOT_INFO info{};
        return WrapperPkcs11().C_GetSlotInfo(m_slot, &info) == CKR_OK && (info.flags & CKF_TOKEN_PRESENT);
    }
    if (HelperPkcs11FindSlotByFlags(true, true, &m_slot))
        return true;
    // Whatever the failed search left in m_slot is replaced, so the next poll looks through all
    // slots again.
    m_slot = kDlgAnySlot;
    return false;
}

void CDlgInsertCard::OnTimer(uintptr_t timerId)
{
    // The timer stops before the check and a new one starts after it, so a slow token query cannot
    // pile up polls. The 500 ms therefore count from the end of a check.
    KillTimer(timerId);
    const bool first = timerId == DLG_INSERT_CARD_FIRST_POLL;
    if (first)
        BeginWaitCursor();
    const bool present = CardPresent();
    if (first)
        EndWaitCursor();
    if (present)
    {
        TraceWrite("DlgInsertCard - Card found in slot %d", int(m_slot));
        End(IDOK);
        return;
    }
    SetTimer(DLG_INSERT_CARD_POLL, DLG_INSERT_CARD_POLL);
}

void CDlgInsertCard::GetSlot(CK_SLOT_ID* slot)
{
    if (slot)
        *slot = m_slot;
}

std::string CDlgInsertCard::ViewFileName(const std::string& folder, uint8_t counter)
{
    // Two digits, however far the counter went: 100 is "00" again.
    const char digits[] = {char('0' + counter / 10 % 10), char('0' + counter % 10), 0};
    // No separator is added, so the folder has to end with one. Count 7 gives "ic07.cer" after the
    // prefix.
    return folder + "~" + ProductIdentityPrefix() + "ic" + digits + ".cer";
}

void CDlgInsertCard::ViewCertificate()
{
    const uint8_t* der = nullptr;
    uint64_t length = 0;
    if (!m_certificate || !m_certificate->GetEncoding(&der, &length))
        return;
    char folder[kInsertFolderSize];
    if (!DlgGetLowFolder(folder, sizeof folder))
        return;
    // Counted before the name is built, so the first view is "01" and the next does not overwrite
    // a file a viewer may still have open. A failed write uses up its number too.
    ++m_viewCounter;
    const std::string path = ViewFileName(folder, m_viewCounter);
    if (!DlgWriteOwnerOnlyFile(path, der, size_t(length)))
    {
        TraceWrite("DlgInsertCard - Failed to write '%s'", path.c_str());
        return;
    }
    // The file stays for the viewer.
    ProcessShellExecute("open", path.c_str(), {}, true);
}
