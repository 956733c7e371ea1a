// The page request a thread serves, as the dialogs shown for it see it: the
// origin of the page that asks, and whether the request was given up.
//
// A page's request reaches the token on the thread that asked (the engine's
// methods run on the caller's thread, and so do the PIN dialogs of the
// client), so both travel with the thread.  ShowDialogParams cannot carry
// them: its layout crosses an export.
//
// The signer names the origin around a signature (CPageOriginScope); the
// signing service makes a CPageRequest for each "/sign" and cancels it when
// the requesting connection closes: the dialog waiting for the person then
// ends as cancelled, and a dialog that would open later ends at once.  What
// ended a failed request is noted on it, so that the service can tell the
// page a refusal of its origin or a PIN the token refused from a person who
// cancelled.
#pragma once

#include "pkcs11/types/Pkcs11.h"
#include "platform/Ui.h"

#include <memory>
#include <mutex>
#include <string>

class CPageRequest
{
public:
    CPageRequest() = default;
    CPageRequest(const CPageRequest&) = delete;
    CPageRequest& operator=(const CPageRequest&) = delete;

    // Gives the request up: the attached dialog gets IDCANCEL posted.
    void Cancel();
    bool Cancelled() const;
    // The dialog that waits for the person now; false (nothing attached)
    // when the request is already cancelled.
    bool Attach(UiWindow dialog);
    // Forgets the dialog when it is the attached one.
    void Detach(UiWindow dialog);

    // The engine refused the page a method (its access decision).
    void NoteRefused();
    bool Refused() const;
    // The PIN dialog ended because the token refused the PIN (the last
    // error: CKR_PIN_INCORRECT, CKR_PIN_LOCKED ...); 0 when it did not.
    void NotePinFailure(CK_RV rv);
    CK_RV PinFailure() const;

private:
    mutable std::mutex m_lock;
    bool m_cancelled = false;
    bool m_refused = false;
    CK_RV m_pinFailure = 0;
    UiWindow m_dialog = 0;
};

// Makes the request the calling thread's for the scope's life; the one
// before comes back at its end.
class CPageRequestScope
{
public:
    explicit CPageRequestScope(std::shared_ptr<CPageRequest> request);
    ~CPageRequestScope();
    CPageRequestScope(const CPageRequestScope&) = delete;
    CPageRequestScope& operator=(const CPageRequestScope&) = delete;

private:
    std::shared_ptr<CPageRequest> m_previous;
};

// Names the page origin of the calling thread's requests for the scope's
// life (empty: none); the one before comes back at its end.
class CPageOriginScope
{
public:
    explicit CPageOriginScope(const std::string& origin);
    ~CPageOriginScope();
    CPageOriginScope(const CPageOriginScope&) = delete;
    CPageOriginScope& operator=(const CPageOriginScope&) = delete;

private:
    std::string m_previous;
};

// The calling thread's request, or null.
std::shared_ptr<CPageRequest> PageRequestCurrent();
// The page origin of the calling thread's request; empty when none.
std::string PageRequestOrigin();
