// The certificate selection dialog: a sorted list of the certificates that
// pass the selection filter (DlgSelectCertFilter), kept up to date while it
// is open.  Every 666 ms it looks again: certificates whose token went away
// leave the list, those of newly inserted tokens join it, and when nothing
// is selected the newest certificate (latest notBefore) is.  A list that
// holds exactly one certificate when the dialog opens is taken at once.
//
// Each list item carries its candidate record as item data; the dialog owns
// the records (up to 1024) and the copy of the chosen one.
//
// Trace lines use the component word "DlgSelectCert".
#pragma once

#include "dialogs/CDlg.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class CCertificate;

// Templates and controls.
#define DLG_SELECT_CERT_TEMPLATE 250u
#define DLG_SELECT_CERT_EX_TEMPLATE 255u
#define DLG_SELECT_CERT_LIST 358u
#define DLG_SELECT_CERT_VIEW 488u
#define DLG_SELECT_CERT_HEADING 354u
#define DLG_SELECT_CERT_TEXT 317u
// The refresh timer, named by its period.
#define DLG_SELECT_CERT_REFRESH 666u
// The dialog's own candidate room.
#define DLG_SELECT_CERT_CANDIDATES 1024u

class CDlgSelectCert : public CDlg
{
public:
    // autoCancel: seconds after which the dialog ends with 2 (0: never).
    CDlgSelectCert(uint32_t autoCancel, UiWindow parent);
    ~CDlgSelectCert() override;

    // View, then the base's buttons.
    intptr_t OnCommand(uintptr_t wParam, intptr_t lParam) override;
    intptr_t OnInitDialog() override;
    // The selected certificate becomes the chosen one and the dialog ends;
    // without one a warning and the dialog stays.
    void OnOK() override;
    void OnTimer(uintptr_t timerId) override;

    // The filter (texts copied; null or empty: no filter).
    virtual void SetFilter(uint8_t usage, const char* subject, const char* issuer, const char* authorityKeyId,
                           bool stores);

    // Shows the selected certificate in the viewer, else the warning.
    virtual void ViewSelected();
    // Brings list and candidates up to date (recheck: drop candidates whose
    // token no longer holds them); the number of candidates.
    virtual size_t Refresh(bool recheck);
    // True when the list shows a certificate of the same encoding.
    virtual bool Contains(CCertificate* certificate);
    // Selects the item of the latest notBefore (the first of equals).
    virtual void SelectNewest();
    // ---- The list control ----
    virtual int AddItem(const char* text, CCertificate* certificate);
    virtual void RemoveItem(CCertificate* certificate);
    virtual int GetCount();
    virtual int GetCurSel();
    virtual void SetCurSel(int index);
    virtual CCertificate* GetItemCertificate(int index);
    // The current item's certificate, or the first item's when none is
    // current; null for an empty list.
    virtual CCertificate* GetSelected();

    // The chosen certificate (owned by the dialog), after end code 1.
    CCertificate* Chosen() const { return m_chosen; }
    size_t CandidateCount() const;

protected:
    // Frees and removes the candidates (and their items) for which drop
    // holds; the others keep their order.
    void DropCandidates(const std::function<bool(CCertificate*)>& drop);
    // The list messages of the control kind (list box or drop-down list).
    virtual uint32_t ListMessage(uint32_t listBoxMessage) const;

    uint32_t m_autoCancel;
    uint8_t m_usage = 0xFF;
    bool m_stores = false;
    std::string m_issuer;
    std::string m_subject;
    std::string m_authorityKeyId;
    std::vector<CCertificate*> m_candidates;
    CCertificate* m_chosen = nullptr;
};
