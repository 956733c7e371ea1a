// The PIN-pad side of the PIN dialogs.  With a PIN-pad reader the person
// types on the reader while the token call that collects the PIN waits in
// the module; that call runs on a worker thread of its own, so that the
// dialog's thread goes on running its messages and showing progress.
//
// The worker makes the one token call and posts its end to the dialog's
// window (WM_APP with lParam kPinPadFinished): everything the dialog shows
// or ends happens on the dialog's own thread.  The progress comes from the
// reader layer through [Temp] ProgressDigits of the local configuration
// (low byte: digits typed, second byte: the field, 0 PIN or old PIN, 1 new
// PIN, 2 confirmation), which the dialog's timer reads and posts as WM_APP
// with wParam the digits and lParam the field.
#pragma once

#include "pkcs11/types/Pkcs11.h"
#include "platform/UiDialog.h"

#include <atomic>
#include <cstdint>
#include <string>

struct ThreadHandle;

// lParam of the WM_APP that tells a dialog its worker's call has ended.
constexpr intptr_t kPinPadFinished = 0x100;
// The last progress value of a dialog before its worker has started.
constexpr uint64_t kPinPadNotStarted = 0xFFFFFFFF;
// Digits shown at most in a field.
constexpr uint64_t kPinPadMaxDigits = 255;

class CPinPadWorker
{
public:
    // The token call; owner is the dialog.
    typedef CK_RV (*Call)(void* owner);

    CPinPadWorker() = default;
    // Wait().
    ~CPinPadWorker();
    CPinPadWorker(const CPinPadWorker&) = delete;
    CPinPadWorker& operator=(const CPinPadWorker&) = delete;

    // Starts the call on a new thread; false when it could not start (the
    // dialog then gets no end message).
    bool Start(Call call, void* owner, UiWindow window);
    bool Started() const { return m_started; }
    // Waits for a call still running.  The dialog calls it first thing in
    // its destructor, while everything the call reads is still there.
    void Wait();
    // The call's result once the end message came.
    CK_RV Result() const { return m_result.load(); }

    // The thread's routine: the call, then the end message.
    static uint32_t Run(void* worker);

private:
    ThreadHandle* m_thread = nullptr;
    bool m_started = false;
    Call m_call = nullptr;
    void* m_owner = nullptr;
    UiWindow m_window = 0;
    std::atomic<CK_RV> m_result{CKR_GENERAL_ERROR};
};

// Reads [Temp] ProgressDigits; when it differs from *last, keeps it there and
// posts WM_APP (digits, field) to the window.  True when it posted.
bool DlgPostPinPadProgress(UiWindow window, uint64_t* last);

// The text of a field with that many digits typed: one "*" each.
std::string DlgPinPadStars(uint64_t count);
