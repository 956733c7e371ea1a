/*
 * Shares the state of a page request between the thread that serves it and one that may cancel it,
 * with one mutex guarding its fields. The current request and origin are thread-local; the scopes
 * swap them in and put the previous ones back, so scopes must end in reverse order on the thread
 * that opened them.
 */
#include "client/PageRequest.h"

#include "platform/UiDialog.h"

#include <utility>

namespace
{
thread_local std::shared_ptr<CPageRequest> t_request;
thread_local std::string t_origin;
} // namespace

void CPageRequest::Cancel()
{
    std::lock_guard<std::mutex> hold(m_lock);
    m_cancelled = true;
    // Posted under the lock: the dialog cannot detach (and its handle be
    // given to another window) in between.
    if (m_dialog)
        UiPostMessage(m_dialog, WM_COMMAND, IDCANCEL, 0);
}

bool CPageRequest::Cancelled() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_cancelled;
}

bool CPageRequest::Attach(UiWindow dialog)
{
    std::lock_guard<std::mutex> hold(m_lock);
    // Tested and stored under one lock, so a cancel either is seen here or finds the dialog
    // attached.
    if (m_cancelled)
        return false;
    m_dialog = dialog;
    return true;
}

void CPageRequest::Detach(UiWindow dialog)
{
    std::lock_guard<std::mutex> hold(m_lock);
    // A late call for an earlier dialog leaves a newer one attached.
    if (m_dialog == dialog)
        m_dialog = 0;
}

void CPageRequest::NoteRefused()
{
    std::lock_guard<std::mutex> hold(m_lock);
    m_refused = true;
}

bool CPageRequest::Refused() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_refused;
}

void CPageRequest::NotePinFailure(CK_RV rv)
{
    std::lock_guard<std::mutex> hold(m_lock);
    m_pinFailure = rv;
}

CK_RV CPageRequest::PinFailure() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_pinFailure;
}

CPageRequestScope::CPageRequestScope(std::shared_ptr<CPageRequest> request)
    : m_previous(std::exchange(t_request, std::move(request)))
{
}

CPageRequestScope::~CPageRequestScope()
{
    t_request = std::move(m_previous);
}

CPageOriginScope::CPageOriginScope(const std::string& origin) : m_previous(std::exchange(t_origin, origin)) {}

CPageOriginScope::~CPageOriginScope()
{
    t_origin = std::move(m_previous);
}

std::shared_ptr<CPageRequest> PageRequestCurrent()
{
    // The copy shares ownership, so the request outlives the scope if needed.
    return t_request;
}

std::string PageRequestOrigin()
{
    return t_origin;
}
