/*
 * Asks for a user PIN and logs the token in, or, when there is no record, hands a typed password
 * to the caller's buffer. The constructor reads the label and presentation, and OnInitDialog uses
 * them to fill the controls or to end at once. A typed PIN goes from OnOK through Login, a pad's
 * PIN from the first timer tick through the worker and LoginOnPad; both use LoginWith for the
 * token and FinishLogin for the result. LoginWith may run on the worker's thread and so touches no
 * controls. A null m_params marks the password prompt.
 */
#include "dialogs/CDlgEnterPin.h"

#include "client/CHelperSession.h"
#include "client/CWrapperPkcs11.h"
#include "client/LoginHelpers.h"
#include "client/PageRequest.h"
#include "client/TokenHelpers.h"
#include "der/x509/CCertificate.h"
#include "dialogs/DlgHelpers.h"
#include "dialogs/MessageBox.h"
#include "dialogs/PinDialogTexts.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/helper/TempState.h"
#include "foundation/language/Language.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace
{

constexpr uint32_t kPasswordTimeout = 60;

std::string PinString(uint32_t id)
{
    char text[256] = "";
    LanguageGetString(id, text, sizeof text);
    return text;
}

std::string WithAgentName(const std::string& text)
{
    const char* agent = ProductIdentityAgentName();
    return text + " - " + (agent ? agent : "");
}

// The side of the presentation image: the dialog's width in pixels scaled
// to the 180 units of the template and rounded to a multiple of 24.
int32_t ImageSide(UiWindow window)
{
    UiRect rect{};
    if (!UiGetWindowRect(window, &rect))
        return 0;
    const int32_t width = rect.right - rect.left;
    // Integer steps of 25 turn into steps of 24: a width of 450 gives 250, then 262 / 25 = 10, and
    // a side of 240.
    return ((width * 100 / 180) + 12) / 25 * 24;
}

// A control's rectangle in its dialog's client pixels.
bool ControlRect(UiWindow dialog, UiWindow control, UiRect* rect)
{
    if (!control || !UiGetWindowRect(control, rect))
        return false;
    // The size is taken first, because the conversion moves only the left and top; right and
    // bottom are then rebuilt from it.
    const int32_t width = rect->right - rect->left;
    const int32_t height = rect->bottom - rect->top;
    UiScreenToClient(dialog, &rect->left, &rect->top);
    rect->right = rect->left + width;
    rect->bottom = rect->top + height;
    return true;
}

CK_RV PinPadLogin(void* dialog)
{
    return static_cast<CDlgEnterPin*>(dialog)->LoginOnPad();
}

} // namespace

CDlgEnterPin::CDlgEnterPin(int mode, bool pinPad, ShowDialogParams* params, uint32_t timeoutSeconds,
                           UiWindow parent)
    : CDlg(pinPad ? kDlgEnterPinPadTemplate : kDlgEnterPinTemplate, pinPad ? "EnterPinPad" : "EnterPin",
           parent),
      m_pinPad(pinPad), m_timeout(timeoutSeconds), m_params(params), m_mode(mode),
      m_action(params ? params->action : 0)
{
    // Has to come before the template choice, which looks at m_image. Called from a constructor,
    // it runs this class's version even for a derived dialog.
    LoadPresentation();
    if (!m_pinPad && m_mode == kDlgPinModeNew && m_image[0])
        m_resourceId = kDlgEnterPinImageTemplate;
}

CDlgEnterPin::~CDlgEnterPin()
{
    m_worker.Wait();
    if (m_sessionOpen)
        WrapperPkcs11().C_CloseSession(m_session);
    if (m_pinPad)
        HelperClearProgress();
}

// Call it between construction and DoModal, since it swaps the template. The output buffer is kept
// by pointer and must live until the dialog has ended.
void CDlgEnterPin::UsePasswordPrompt(char* output, size_t size, uint32_t explanationId)
{
    m_params = nullptr;
    m_pinPad = false;
    m_output = output;
    m_outputSize = size;
    m_explanationId = explanationId;
    m_resourceId = kDlgEnterPasswordTemplate;
    m_name = "EnterPwd";
}

bool CDlgEnterPin::LoadPresentation()
{
    m_label[0] = 0;
    m_tokenFlags = 0;
    if (!m_params || !m_params->slotId)
        return false;
    if (HelperPkcs11GetTokenTexts(m_params->slotId, m_label, sizeof m_label, nullptr, 0, nullptr, 0, nullptr,
                                  0, nullptr, nullptr, &m_tokenFlags, nullptr, nullptr) != CKR_OK)
    {
        // A failed read may have left part of a text, and OnInitDialog takes an empty label as the
        // sign of failure.
        m_label[0] = 0;
        return false;
    }
    CCertificate* certificate = nullptr;
    if (m_params->certificate && m_params->certificateLength)
        certificate = CertificateCreate(m_params->certificate, m_params->certificateLength);
    DlgReadPresentation(certificate, m_label, m_title, m_subtitle, m_image);
    DlgPresentPageOrigin(certificate, m_label, PageRequestOrigin().c_str(), m_title, m_subtitle);
    CertificateFree(certificate);
    return m_label[0] != 0;
}

intptr_t CDlgEnterPin::OnInitDialog()
{
    const intptr_t focus = CDlg::OnInitDialog();
    if (!m_params)
    {
        SetTitle(pin_texts::kEnterPassword);
        SetItemText(kDlgPinTitle, (PinString(pin_texts::kEnterPassword) + ":").c_str());
    }
    else if (!m_label[0])
    {
        TraceWrite("Enter Pin - Failed to get label for slot %d", static_cast<int>(m_params->slotId));
        m_endedAtStart = true;
        End(IDCANCEL);
        return focus;
    }
    else if (HelperPkcs11IsLoggedIn(m_params->slotId))
    {
        TraceWrite("Enter Pin - Already logged in for slot %d", static_cast<int>(m_params->slotId));
        // No PIN was asked for, so the record's PIN buffer stays as it was although the result is
        // OK.
        m_endedAtStart = true;
        End(IDOK);
        return focus;
    }
    else
    {
        // The window is named after what the dialog shows of the token.
        UiSetWindowText(m_window, WithAgentName(m_title).c_str());
        SetIcons();
        SetupControls();
        ShowPinStatus(m_tokenFlags);
        SetTimer(kDlgPinTimer, m_pinPad ? kDlgPinPadInterval : kDlgPinWatchInterval);
    }
    SetItemTextId(IDOK, pin_texts::kOk);
    SetItemTextId(IDCANCEL, pin_texts::kCancel);
    SetItemTextId(IDHELP, pin_texts::kHelp);
    SetItemFont(kDlgPinField);
    if (m_explanationId)
        SetItemTextId(kDlgPinExplanation, static_cast<uint32_t>(m_explanationId));
    UiSetForegroundWindow(m_window);
    // The id is the interval: 60 seconds give 60000 for both. A multiple of 1000 cannot equal
    // kDlgPinTimer, 666, so OnTimer can tell the two apart.
    if (m_timeout > 0)
        SetTimer(m_timeout * 1000, static_cast<uint32_t>(m_timeout * 1000));
    return focus;
}

void CDlgEnterPin::SetupControls()
{
    const uint32_t heading = m_action == SHOW_DIALOG_ACTION_SIGN           ? pin_texts::kSign
                             : m_action == SHOW_DIALOG_ACTION_AUTHENTICATE ? pin_texts::kAuthenticate
                                                                           : pin_texts::kEnterPassword;
    DlgDeriveFont(GetItem(kDlgPinHeading), 0, true, "Arial");
    SetItemText(kDlgPinHeading, WithAgentName(PinString(heading)).c_str());
    // If the template is another one or the file does not load, m_pictureSize stays 0 and OnPaint
    // draws nothing.
    if (m_resourceId == kDlgEnterPinImageTemplate &&
        DlgLoadBitmapFile(m_image, m_picture, m_palette, m_pictureRect))
        m_pictureSize = ImageSide(m_window);
    DlgDeriveFont(GetItem(kDlgPinTitle), 4, false, "Arial");
    SetItemText(kDlgPinTitle, m_title);
    DlgDeriveFont(GetItem(kDlgPinSubtitle), 0, false, "Arial");
    SetItemText(kDlgPinSubtitle, m_subtitle);
    DlgDeriveFont(GetItem(kDlgPinField), 8, false, nullptr);
    for (const uint32_t id : {kDlgPinStatus, static_cast<uint32_t>(IDOK), static_cast<uint32_t>(IDCANCEL)})
        DlgDeriveFont(GetItem(id), 0, false, "Arial");
}

void CDlgEnterPin::ShowPinStatus(CK_FLAGS flags)
{
    // FinishLogin passes 0 to get here: the flags are then read fresh from the token. If that
    // fails they are 0 and the status text is left unchanged.
    if (Slot() && !(flags & CKF_USER_PIN_INITIALIZED))
    {
        CK_TOKEN_INFO info{};
        flags = WrapperPkcs11().C_GetTokenInfo(Slot(), &info) == CKR_OK ? info.flags : 0;
    }
    if (!(flags & CKF_USER_PIN_INITIALIZED))
        return;
    // The gravest state is tested first, since several flags can be set together. With none set
    // the text stays empty and clears an older status.
    std::string text;
    if (flags & CKF_USER_PIN_LOCKED)
        text = PinString(pin_texts::kPasswordLocked);
    else if (flags & CKF_USER_PIN_FINAL_TRY)
        text = PinString(pin_texts::kLastAttempt);
    else if (flags & CKF_USER_PIN_COUNT_LOW)
        text = PinString(pin_texts::kTwoAttemptsLeft);
    // Drops the text from the last bracket on: "Last try (1)" becomes "Last try ".
    const size_t bracket = text.rfind('(');
    if (bracket != std::string::npos)
        text.resize(bracket);
    SetItemText(kDlgPinStatus, text.c_str());
}

void CDlgEnterPin::OnOK()
{
    // The pad collects the PIN; its worker makes the one login.
    if (!m_pinPad)
        Login();
}

void CDlgEnterPin::Login()
{
    BeginWaitCursor();
    char text[kDlgPinFieldSize] = "";
    GetItemText(kDlgPinField, text, sizeof text);
    const CK_RV rv = LoginWith(text);
    // Wiped before FinishLogin, which can keep a warning open for as long as the person likes.
    SecureWipe(text, sizeof text);
    EndWaitCursor();
    FinishLogin(rv);
}

CK_RV CDlgEnterPin::LoginOnPad()
{
    return LoginWith("");
}

CK_RV CDlgEnterPin::LoginWith(const char* text)
{
    // An empty entry is refused here and costs the token no attempt, but FinishLogin still passes
    // it to the failure rules.
    if (!text[0] && !m_pinPad)
        return CKR_PIN_INCORRECT;
    if (!m_params)
    {
        // snprintf cuts a text that is too long and still ends it with a zero: with a size of 64,
        // at most 63 characters arrive.
        if (m_output && m_outputSize)
            std::snprintf(m_output, m_outputSize, "%s", text);
        return CKR_OK;
    }
    CHelperSession session(m_params->slotId);
    if (!session.IsOpen())
        return session.OpenResult();
    // The pad's empty text becomes null, the PKCS#11 way to leave the PIN entry to the reader.
    const CK_RV rv = HelperPkcs11LoginText(session.Handle(), CKU_USER, text[0] ? text : nullptr);
    const size_t length = std::strlen(text);
    // Kept for the caller only if it fits with its zero and no PIN is there yet; one that is too
    // long is not stored at all, and the login still succeeds.
    if (rv == CKR_OK && length < sizeof m_params->pin && !m_params->pin[0])
        std::memcpy(m_params->pin, text, length + 1);
    return rv;
}

void CDlgEnterPin::FinishLogin(CK_RV rv)
{
    if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN)
    {
        End(IDOK);
        return;
    }
    SetItemText(kDlgPinField, "");
    // Zero makes ShowPinStatus ask the token again, so the status line is up to date when the
    // warning opens.
    ShowPinStatus(0);
    MessageBoxWarning(m_window, MessageBoxErrorTextId(rv));
    if (pin_rules::FailureEnds(Slot(), m_pinPad, &m_failures))
    {
        // Not the person's cancel: the page learns that the PIN failed.
        if (PageRequest())
            PageRequest()->NotePinFailure(rv);
        End(IDCANCEL);
    }
}

void CDlgEnterPin::OnTimer(uintptr_t timerId)
{
    if (m_timeout > 0 && timerId == m_timeout * 1000)
    {
        OnCancel();
        return;
    }
    if (timerId != kDlgPinTimer)
        return;
    if (!m_pinPad)
    {
        WatchToken();
        return;
    }
    if (m_lastProgress == kPinPadNotStarted)
    {
        m_lastProgress = 0;
        m_worker.Start(&PinPadLogin, this, m_window);
        return;
    }
    DlgPostPinPadProgress(m_window, &m_lastProgress);
}

void CDlgEnterPin::WatchToken()
{
    if (!Slot())
        return;
    CWrapperPkcs11& client = WrapperPkcs11();
    if (!m_sessionOpen)
    {
        // The first tick opens the session and the later ones reuse it; the destructor closes it.
        if (client.C_OpenSession(Slot(), pin_rules::kSessionFlags, nullptr, nullptr, &m_session) != CKR_OK)
        {
            OnCancel();
            return;
        }
        m_sessionOpen = true;
    }
    // PKCS#11 shares the login state between an application's sessions on a token, so this session
    // sees a login made through another one.
    CK_SESSION_INFO info{};
    if (client.C_GetSessionInfo(m_session, &info) != CKR_OK)
        OnCancel();
    else if (info.state == CKS_RW_USER_FUNCTIONS)
        End(IDOK);
}

void CDlgEnterPin::OnApp(uintptr_t wParam, intptr_t lParam)
{
    if (!m_pinPad)
        return;
    if (lParam == kPinPadFinished)
    {
        FinishLogin(m_worker.Result());
        return;
    }
    if (lParam == 0 && wParam <= kPinPadMaxDigits)
        SetItemText(kDlgPinField, DlgPinPadStars(wParam).c_str());
}

void CDlgEnterPin::OnPaint()
{
    UiRect where{};
    if (m_pictureSize <= 0 || m_picture.Empty() || !ControlRect(m_window, GetItem(kDlgPinImage), &where))
        return;
    // The picture scaled to the icon's side.
    const int32_t side = m_pictureSize;
    std::vector<uint32_t> pixels(size_t(side) * size_t(side));
    // Takes the nearest pixel without blending: with 48 source columns and a side of 240, x = 239
    // reads column 47. The division rounds down, so the index stays below the source size.
    for (int32_t y = 0; y < side; ++y)
        for (int32_t x = 0; x < side; ++x)
            pixels[size_t(y) * size_t(side) + size_t(x)] =
                m_picture.At(x * m_picture.width / side, y * m_picture.height / side);
    UiBeginPaint(m_window);
    UiPaintImage(m_window, where.left, where.top, side, side, pixels.data());
    UiEndPaint(m_window);
}

// ---- The show functions ---------------------------------------------------------------------

int DlgRunEnterPin(int mode, bool pinPad, ShowDialogParams* params, uint32_t timeoutSeconds, UiWindow parent)
{
    CDlgEnterPin dialog(mode, pinPad, params, timeoutSeconds, parent);
    return dialog.DoModal() == IDOK ? IDOK : IDCANCEL;
}

int DlgEnterPassword(UiWindow parent, char output[SHOW_DIALOG_PIN_SIZE])
{
    TraceWrite("DlgEnterPin ...");
    int result = IDCANCEL;
    if (output)
    {
        output[0] = 0;
        CDlgEnterPin dialog(0, false, nullptr, kPasswordTimeout, parent);
        dialog.UsePasswordPrompt(output, SHOW_DIALOG_PIN_SIZE, pin_texts::kFileExplanation);
        result = dialog.DoModal() == IDOK ? IDOK : IDCANCEL;
        // After a cancel or a time-out the caller gets no password text.
        if (result != IDOK)
            SecureWipe(output, SHOW_DIALOG_PIN_SIZE);
    }
    TraceWrite("DlgEnterPin ... %s", result == IDOK ? "OK" : "CANCEL");
    return result;
}
