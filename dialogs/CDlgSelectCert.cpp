/*
 * Lets the person pick one certificate from a list that is filtered again on a timer. m_candidates
 * owns the records, packed from the front with null after the last, while the list items carry
 * bare pointers to them; an item must therefore never be used after its record is freed. Refresh
 * keeps the two in step, first from OnInitDialog and then from OnTimer. OnOK puts a duplicate of
 * the selected record in m_chosen, which the destructor frees separately.
 */
#include "dialogs/CDlgSelectCert.h"

#include "client/CertificateLookup.h"
#include "der/x509/CCertificate.h"
#include "der/x509/CertificateQueries.h"
#include "dialogs/DlgSelectCert.h"
#include "dialogs/MessageBox.h"
#include "foundation/trace/Trace.h"

#include <algorithm>
#include <cstring>

namespace
{

constexpr uint32_t kSelectTextTitle = 1013;
constexpr uint32_t kSelectTextOk = 1100;
constexpr uint32_t kSelectTextCancel = 1101;
constexpr uint32_t kSelectTextHelp = 1102;
constexpr uint32_t kSelectTextView = 1103;
constexpr uint32_t kSelectTextNoneChosen = 2039;
constexpr size_t kSelectNameSize = 256;

// Two records match when their DER bytes do, even if they are different objects. A missing record
// or encoding matches nothing.
bool SameEncoding(CCertificate* a, CCertificate* b)
{
    const uint8_t *derA = nullptr, *derB = nullptr;
    uint64_t lengthA = 0, lengthB = 0;
    return a && b && a->GetEncoding(&derA, &lengthA) && b->GetEncoding(&derB, &lengthB) &&
           lengthA == lengthB && std::memcmp(derA, derB, size_t(lengthA)) == 0;
}

} // namespace

CDlgSelectCert::CDlgSelectCert(uint32_t autoCancel, UiWindow parent)
    : CDlg(DLG_SELECT_CERT_TEMPLATE, "SelectCert", parent), m_autoCancel(autoCancel),
      m_candidates(DLG_SELECT_CERT_CANDIDATES, nullptr)
{
}

CDlgSelectCert::~CDlgSelectCert()
{
    for (CCertificate* candidate : m_candidates)
        CertificateFree(candidate);
    CertificateFree(m_chosen);
}

void CDlgSelectCert::SetFilter(uint8_t usage, const char* subject, const char* issuer,
                               const char* authorityKeyId, bool stores)
{
    // The values are copied and null becomes empty. They take effect at the next Refresh, so they
    // have to be set before the dialog opens to shape its first list.
    m_usage = usage;
    m_subject = subject ? subject : "";
    m_issuer = issuer ? issuer : "";
    m_authorityKeyId = authorityKeyId ? authorityKeyId : "";
    m_stores = stores;
}

intptr_t CDlgSelectCert::OnCommand(uintptr_t wParam, intptr_t lParam)
{
    if (wParam == DLG_SELECT_CERT_VIEW)
        ViewSelected();
    return CDlg::OnCommand(wParam, lParam);
}

intptr_t CDlgSelectCert::OnInitDialog()
{
    const intptr_t result = CDlg::OnInitDialog();
    SetTitle(kSelectTextTitle);
    SetItemTextId(IDOK, kSelectTextOk);
    SetItemTextId(IDCANCEL, kSelectTextCancel);
    SetItemTextId(IDHELP, kSelectTextHelp);
    SetItemTextId(DLG_SELECT_CERT_VIEW, kSelectTextView);
    BeginWaitCursor();
    Refresh(false);
    EndWaitCursor();
    // A single entry is taken without asking, and the return skips the timers because the dialog
    // is already ending. List items are counted, not records, so two records of the same
    // certificate still make one entry.
    if (GetCount() == 1)
    {
        OnOK();
        return result;
    }
    SetTimer(DLG_SELECT_CERT_REFRESH, DLG_SELECT_CERT_REFRESH);
    // The timer's id is its period in milliseconds: 30 seconds give id 30000, by which OnTimer
    // recognizes it.
    if (m_autoCancel)
        SetTimer(uintptr_t(m_autoCancel) * 1000, m_autoCancel * 1000);
    return result;
}

void CDlgSelectCert::OnOK()
{
    CCertificate* selected = GetSelected();
    if (!selected)
    {
        MessageBoxWarning(m_window, kSelectTextNoneChosen);
        return;
    }
    // A choice from an earlier call is freed before it is replaced.
    CertificateFree(m_chosen);
    m_chosen = CertificateDuplicate(selected);
    End(IDOK);
}

void CDlgSelectCert::OnTimer(uintptr_t timerId)
{
    // Stopped during the work and set again at the end, so that a slow refresh is not entered by
    // its own next tick. The id doubles as the period there.
    KillTimer(timerId);
    if (m_autoCancel && timerId == uintptr_t(m_autoCancel) * 1000)
    {
        TraceWrite("DlgSelectCert - Automatic cancel");
        OnCancel();
        return;
    }
    Refresh(true);
    SetTimer(timerId, uint32_t(timerId));
}

void CDlgSelectCert::ViewSelected()
{
    if (CCertificate* selected = GetSelected())
        CertificateView(reinterpret_cast<void*>(m_window), selected);
    else
        MessageBoxWarning(m_window, kSelectTextNoneChosen);
}

void CDlgSelectCert::DropCandidates(const std::function<bool(CCertificate*)>& drop)
{
    // Packs the kept records to the front while walking. Each slot is emptied before its record is
    // judged, so A, B, C without B becomes A, C, null, with no second pointer to C. CandidateCount
    // relies on there being no gaps.
    size_t kept = 0;
    for (size_t i = 0; i < m_candidates.size() && m_candidates[i]; ++i)
    {
        CCertificate* candidate = m_candidates[i];
        m_candidates[i] = nullptr;
        if (drop(candidate))
        {
            // The item goes before its record, so that no item is left
            // with a record that is gone.
            RemoveItem(candidate);
            CertificateFree(candidate);
        }
        else
            m_candidates[kept++] = candidate;
    }
}

size_t CDlgSelectCert::CandidateCount() const
{
    return size_t(std::find(m_candidates.begin(), m_candidates.end(), nullptr) - m_candidates.begin());
}

size_t CDlgSelectCert::Refresh(bool recheck)
{
    if (recheck)
        DropCandidates(
            [](CCertificate* candidate)
            {
                const uint8_t* der = nullptr;
                uint64_t length = 0;
                // Only a record with a slot and a readable encoding is looked up on its token, and
                // it is dropped when it is no longer found there. A record with slotId 0 stays.
                return candidate->slotId != 0 && candidate->GetEncoding(&der, &length) &&
                       !HelperPkcs11FindCertificate(candidate->slotId, der, length);
            });
    const size_t count =
        DlgSelectCertFilter(m_candidates.data(), m_candidates.size(), m_usage, m_issuer.c_str(),
                            m_authorityKeyId.c_str(), m_subject.c_str(), m_stores);
    // Items whose record the filter let go leave the list too, also when
    // no candidate is left, so that no item points at a freed record.
    for (int i = GetCount(); i-- > 0;)
    {
        // Compared by address only, since the record may already be freed and must not be read.
        // Walking from the end keeps a deletion from shifting the items still to be visited.
        CCertificate* shown = GetItemCertificate(i);
        if (std::find(m_candidates.begin(), m_candidates.begin() + long(count), shown) ==
            m_candidates.begin() + long(count))
            UiSendDlgItemMessage(m_window, DLG_SELECT_CERT_LIST, ListMessage(LB_DELETESTRING), uintptr_t(i),
                                 0);
    }
    if (count == 0)
        return 0;
    for (size_t i = 0; i < count; ++i)
    {
        CCertificate* candidate = m_candidates[i];
        // Compares encodings, so a certificate already shown is not added again, even when this
        // candidate is another record of it.
        if (Contains(candidate))
            continue;
        char name[kSelectNameSize] = {};
        // A record without a readable name still gets a visible entry.
        if (!CertificateGetName(candidate, name, sizeof name) || !name[0])
            std::strcpy(name, "?");
        AddItem(name, candidate);
        TraceWrite("DlgSelectCert - Add '%s'", name);
    }
    // A selection that survived the refresh is kept; the newest is picked only when there is none,
    // as after the first fill or when the selected item was removed.
    if (GetCurSel() < 0)
        SelectNewest();
    return count;
}

bool CDlgSelectCert::Contains(CCertificate* certificate)
{
    for (int i = 0, count = GetCount(); i < count; ++i)
        if (SameEncoding(GetItemCertificate(i), certificate))
            return true;
    return false;
}

void CDlgSelectCert::SelectNewest()
{
    int newest = -1;
    CCertificate* newestCertificate = nullptr;
    for (int i = 0, count = GetCount(); i < count; ++i)
    {
        CCertificate* certificate = GetItemCertificate(i);
        // Only a strictly later start date wins, so of several equal ones the first in the list is
        // selected.
        if (certificate && (!newestCertificate || certificate->CompareNotBefore(*newestCertificate) > 0))
        {
            newest = i;
            newestCertificate = certificate;
        }
    }
    if (newest >= 0)
        SetCurSel(newest);
}

uint32_t CDlgSelectCert::ListMessage(uint32_t listBoxMessage) const
{
    return listBoxMessage;
}

int CDlgSelectCert::AddItem(const char* text, CCertificate* certificate)
{
    const intptr_t index =
        UiSendDlgItemMessage(m_window, DLG_SELECT_CERT_LIST, ListMessage(LB_ADDSTRING), 0, intptr_t(text));
    // A negative index means that the list box refused the item. A valid one may lie anywhere in a
    // sorted list, so the record is attached at this index, not at the end.
    if (index < 0)
        return -1;
    UiSendDlgItemMessage(m_window, DLG_SELECT_CERT_LIST, ListMessage(LB_SETITEMDATA), uintptr_t(index),
                         intptr_t(certificate));
    return int(index);
}

void CDlgSelectCert::RemoveItem(CCertificate* certificate)
{
    for (int i = GetCount(); i-- > 0;)
        if (GetItemCertificate(i) == certificate)
            UiSendDlgItemMessage(m_window, DLG_SELECT_CERT_LIST, ListMessage(LB_DELETESTRING), uintptr_t(i),
                                 0);
}

int CDlgSelectCert::GetCount()
{
    const intptr_t count =
        UiSendDlgItemMessage(m_window, DLG_SELECT_CERT_LIST, ListMessage(LB_GETCOUNT), 0, 0);
    // An error from the list box counts as an empty list, so loops over the items do not run.
    return count > 0 ? int(count) : 0;
}

int CDlgSelectCert::GetCurSel()
{
    return int(UiSendDlgItemMessage(m_window, DLG_SELECT_CERT_LIST, ListMessage(LB_GETCURSEL), 0, 0));
}

void CDlgSelectCert::SetCurSel(int index)
{
    // Widened with its sign, so that -1 arrives as all bits set, which clears the selection.
    UiSendDlgItemMessage(m_window, DLG_SELECT_CERT_LIST, ListMessage(LB_SETCURSEL),
                         uintptr_t(intptr_t(index)), 0);
}

CCertificate* CDlgSelectCert::GetItemCertificate(int index)
{
    const intptr_t data = UiSendDlgItemMessage(m_window, DLG_SELECT_CERT_LIST, ListMessage(LB_GETITEMDATA),
                                               uintptr_t(index), 0);
    // The error value is -1, which would otherwise pass as a pointer that is not null.
    return data == LB_ERR ? nullptr : reinterpret_cast<CCertificate*>(data);
}

CCertificate* CDlgSelectCert::GetSelected()
{
    const int current = GetCurSel();
    // Without a selection the first item is taken. In an empty list index 0 fails and gives null,
    // which leads the callers to their warning.
    return GetItemCertificate(current >= 0 ? current : 0);
}
