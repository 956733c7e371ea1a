// The native PIN entry: asks for the user PIN of the record's token and logs
// the token in with it; also the plain password prompt (no record), whose
// text goes to the caller's buffer.
//
// Without a PIN pad the dialog watches the token while it waits: every
// 666 ms it asks a session of its own whether the token got logged in by
// another path (it then ends with 1) or went away (it ends with 2).  With a
// PIN pad the person types on the reader: the login runs on a worker thread
// (PinPadWorker.h), the field shows one "*" per digit typed, and the dialog
// ends after that one try.
//
// Wrong PINs show the error's text as a warning; the dialog stays for
// another try, except on a soft token (slot 100 and up), where the third
// failure ends it with 2.  Result: 1 OK (token logged in), 2 cancel.
//
// The PIN read from the field is wiped after use; after OK the record's PIN
// buffer holds the PIN (when it was empty), for the caller to use and wipe.
#pragma once

#include "client/ShowDialogParams.h"
#include "dialogs/CDlg.h"
#include "dialogs/DlgHelpers.h"
#include "dialogs/PinPadWorker.h"
#include "dialogs/PinPresentation.h"

#include <cstddef>
#include <cstdint>

// The dialog's templates and names.
constexpr uint32_t kDlgEnterPinTemplate = 203;
constexpr uint32_t kDlgEnterPinImageTemplate = 204;
constexpr uint32_t kDlgEnterPinPadTemplate = 251;
constexpr uint32_t kDlgEnterPasswordTemplate = 256;

// Controls.
constexpr uint32_t kDlgPinHeading = 354;
constexpr uint32_t kDlgPinExplanation = 317;
constexpr uint32_t kDlgPinTitle = 443;
constexpr uint32_t kDlgPinSubtitle = 456;
constexpr uint32_t kDlgPinField = 446;
constexpr uint32_t kDlgPinStatus = 588;
constexpr uint32_t kDlgPinImage = 591;

// Timers: the watch and progress tick; the time-out's id is its interval.
constexpr uintptr_t kDlgPinTimer = 666;
constexpr uint32_t kDlgPinWatchInterval = 666;
constexpr uint32_t kDlgPinPadInterval = 333;

// Dialog modes (DlgGetAdvancedMode): 2 shows the presentation image.
constexpr int kDlgPinModeNew = 2;

// Room of a PIN read from a field.
constexpr size_t kDlgPinFieldSize = 256;

class CDlgEnterPin : public CDlg
{
public:
    // mode: the dialog mode; params null: the password prompt (see
    // UsePasswordPrompt).  Reads the token's texts and the presentation.
    CDlgEnterPin(int mode, bool pinPad, ShowDialogParams* params, uint32_t timeoutSeconds, UiWindow parent);
    // Closes the watch session; waits for the PIN-pad worker; after a PIN
    // pad the progress entries are deleted.
    ~CDlgEnterPin() override;

    // The password prompt: template 256, name "EnterPwd"; the text goes to
    // output (at most size - 1 characters); explanationId goes into 317.
    void UsePasswordPrompt(char* output, size_t size, uint32_t explanationId);

    // ---- Operations added, in slot order --------------------------------------------
    // The PIN state of the token flags in 588 (locked, last try, count low).
    virtual void ShowPinStatus(CK_FLAGS flags);
    // Reads the field and logs in (the password prompt: hands the text
    // over); ends or stays as the failure rules say.
    virtual void Login();
    // The token's label and flags and the presentation; true when the label
    // was read.
    virtual bool LoadPresentation();
    // Fonts and texts of the heading, title, subtitle and image.
    virtual void SetupControls();

    intptr_t OnInitDialog() override;
    void OnOK() override;
    void OnTimer(uintptr_t timerId) override;
    void OnApp(uintptr_t wParam, intptr_t lParam) override;
    void OnPaint() override;

    // The login of the PIN-pad worker: the pad collects the PIN.
    CK_RV LoginOnPad();

    const char* Label() const { return m_label; }
    const char* TitleText() const { return m_title; }
    const char* SubtitleText() const { return m_subtitle; }
    const char* ImagePath() const { return m_image; }
    uint64_t Failures() const { return m_failures; }

protected:
    // The token part of Login: the login with the text (a PIN pad: none), or
    // the hand-over of the password.  The PKCS#11 result.
    CK_RV LoginWith(const char* text);
    // The rest of Login on the dialog's thread: end, or warn and stay.
    void FinishLogin(CK_RV rv);
    // The watch: a session of the slot opened once; the token logged in
    // elsewhere ends the dialog with 1, a token gone cancels it.
    void WatchToken();
    CK_SLOT_ID Slot() const { return m_params ? m_params->slotId : 0; }

    bool m_pinPad;
    uint64_t m_lastProgress = kPinPadNotStarted;
    uint64_t m_timeout;
    ShowDialogParams* m_params;
    uint64_t m_failures = 0;
    uint64_t m_explanationId = 0;
    char* m_output = nullptr;
    uint64_t m_outputSize = 0;
    CK_SESSION_HANDLE m_session = 0;
    bool m_sessionOpen = false;
    CK_FLAGS m_tokenFlags = 0;
    char m_label[64] = "";
    char m_title[kDlgPresentationTextSize] = "";
    char m_subtitle[kDlgPresentationTextSize] = "";
    char m_image[kDlgPresentationImageSize] = "";
    int m_mode;
    // What the PIN is for (the record's action; the extended dialog shows
    // "open" when it cannot read the certificate's texts).
    uint64_t m_action = 0;
    // OnInitDialog ended the dialog at once (no label, already logged in).
    bool m_endedAtStart = false;
    // The presentation image (a BMP file), read when the template shows it,
    // and the side of the square it is shown in.
    DlgBitmap m_picture;
    DlgPalette m_palette;
    UiRect m_pictureRect{};
    int32_t m_pictureSize = 0;
    CPinPadWorker m_worker;
};

// The password prompt (template 256, explanation 1669, time-out 60
// seconds): 1 OK with the text in output (at most 63 characters), 2 cancel.
int DlgEnterPassword(UiWindow parent, char output[SHOW_DIALOG_PIN_SIZE]);

// The native PIN entry of DlgEnterPin: CDlgEnterPin run modally; 1 OK, 2
// cancel (also when no dialog could be shown).
int DlgRunEnterPin(int mode, bool pinPad, ShowDialogParams* params, uint32_t timeoutSeconds, UiWindow parent);
